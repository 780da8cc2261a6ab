#pragma once
// The records in which notes travel between the store, the commands and the MCP tools.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::notes {

enum class MeetingStatus { Recording, Processing, Ready, Failed };
enum class NoteSource { Velto, Wispr, File };
enum class NoteSort { Newest, Oldest, Longest, Title };

// Stored texts: unknown statuses read as failed, unknown sources as velto.
MeetingStatus meeting_status_from_text(std::string_view text);
std::string_view meeting_status_name(MeetingStatus status);
NoteSource note_source_from_text(std::string_view text);
std::string_view note_source_name(NoteSource source);
// Query arguments accept exactly the listed names.
std::optional<NoteSort> note_sort_from_name(std::string_view name);
std::optional<NoteSource> note_source_from_name(std::string_view name);

struct TranscriptSegment {
  std::string speaker;  // "me" (microphone), "them" (computer sound), or an imported label
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string text;
};

struct MeetingSummary {
  std::string id;
  std::string title;
  int64_t started_at = 0;
  int64_t duration_ms = 0;
  MeetingStatus status = MeetingStatus::Failed;
  bool has_summary = false;
  std::vector<std::string> attendees;
};

struct MeetingDetail {
  std::string id;
  std::string title;
  int64_t started_at = 0;
  int64_t duration_ms = 0;
  MeetingStatus status = MeetingStatus::Failed;
  std::optional<std::string> error;
  std::optional<std::string> notice;
  std::optional<std::string> join_url;
  std::vector<std::string> attendees;
  std::optional<std::string> summary;
  std::vector<TranscriptSegment> segments;  // by start_ms, then insertion order
  std::optional<std::string> folder_id;
  NoteSource source = NoteSource::Velto;
};

// What the notes list asks for; every filter is optional.
struct NoteQuery {
  std::optional<std::string> search;
  std::optional<std::string> folder;
  std::optional<std::string> person;     // a person_key, used as given
  std::optional<int64_t> date_from;      // started_at >= date_from (ms)
  std::optional<int64_t> date_to;        // started_at < date_to (ms)
  std::optional<bool> has_summary;
  std::optional<NoteSource> source;
  NoteSort sort = NoteSort::Newest;
  uint32_t limit = 0;   // 0 means 100, above 500 means 500
  uint32_t offset = 0;
};

struct NoteRow {
  std::string id;
  std::string title;
  int64_t started_at = 0;
  int64_t duration_ms = 0;
  MeetingStatus status = MeetingStatus::Failed;
  bool has_summary = false;
  std::vector<std::string> attendees;
  std::optional<std::string> folder_id;
  NoteSource source = NoteSource::Velto;
  // Words around a body match, hits wrapped in U+0002 … U+0003.
  std::optional<std::string> snippet;
};

struct NotePage {
  std::vector<NoteRow> rows;
  uint32_t total = 0;  // matches of the whole query
};

struct Folder {
  std::string id;
  std::string name;
  uint32_t count = 0;
};

struct FolderList {
  uint32_t total = 0;  // every note
  std::vector<Folder> folders;
};

struct Person {
  std::string key;
  std::string name;
  uint32_t count = 0;
};

}  // namespace velto::notes
