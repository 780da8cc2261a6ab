#pragma once
// Transcript files made elsewhere (Markdown and plain text, WebVTT and SRT captions, JSON
// exports of transcription tools) read into notes of the library, one note per file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notetaker/import/import_report.h"
#include "notetaker/store/notes_store.h"
#include "notetaker/store/notes_types.h"
#include "utils/result.h"

namespace velto::notes_import {

struct ParsedTranscript {
  std::string title;
  std::vector<notes::TranscriptSegment> segments;
  std::optional<std::string> summary;  // the file's free text
  int64_t duration_ms = 0;             // the largest end (never below 0), 0 without segments
};

// The parsers below, by the lower-cased extension; the error names the extension otherwise.
Result<ParsedTranscript> parse_transcript_file(const std::filesystem::path& path);
// Parses text already read (byte-order marks removed) as the file `file_name` would be.
Result<ParsedTranscript> parse_transcript_text(std::string_view text, const std::string& file_name);

std::string title_from_file_name(const std::string& path);
ParsedTranscript parse_text_transcript(std::string_view text, const std::string& file_title);
ParsedTranscript parse_cue_transcript(std::string_view text, const std::string& file_title);
Result<ParsedTranscript> parse_json_transcript(std::string_view text, const std::string& file_title);
// "mm:ss", "hh:mm:ss" with an optional ".fff" or ",fff"; milliseconds.
std::optional<int64_t> parse_clock_time(std::string_view text);
// "me" for the user's spellings, "them" for the others', else the name as written.
std::string normalize_speaker(std::string_view name);

// The name messages use for a path: its last component when it names a file or folder, else
// the path as given.
std::string path_label(const std::string& path);

struct TranscriptImportContext {
  notes::NotesStore& store;
  std::function<std::string()> new_note_id;
  std::function<int64_t()> now_ms;          // wall clock, ms since the Unix epoch
  std::function<void()> meetings_changed;   // once, after at least one note was written
};

// One note per readable path; every other path is one line of `failed`.
ImportReport import_transcript_files(const TranscriptImportContext& context, const std::vector<std::string>& paths);

}  // namespace velto::notes_import
