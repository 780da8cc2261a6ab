/*
 * Converts statuses, sources and sort orders to and from the lower-case texts used in the database
 * and in queries. The readers for stored text yield a value for whatever they are given, while the
 * readers for query arguments answer nothing for an unlisted name, so a caller can tell a mistake
 * from a choice. Matching is exact and case-sensitive: "Ready" reads as Failed.
 */
#include "notetaker/store/notes_types.h"

namespace velto::notes {

MeetingStatus meeting_status_from_text(std::string_view text) {
  if (text == "recording") return MeetingStatus::Recording;
  if (text == "processing") return MeetingStatus::Processing;
  if (text == "ready") return MeetingStatus::Ready;
  return MeetingStatus::Failed;
}

std::string_view meeting_status_name(MeetingStatus status) {
  switch (status) {
    case MeetingStatus::Recording: return "recording";
    case MeetingStatus::Processing: return "processing";
    case MeetingStatus::Ready: return "ready";
    // Falls to the shared return, which also serves a value outside the enum.
    case MeetingStatus::Failed: break;
  }
  return "failed";
}

NoteSource note_source_from_text(std::string_view text) {
  if (text == "wispr") return NoteSource::Wispr;
  if (text == "file") return NoteSource::File;
  return NoteSource::Velto;
}

std::string_view note_source_name(NoteSource source) {
  switch (source) {
    case NoteSource::Wispr: return "wispr";
    case NoteSource::File: return "file";
    case NoteSource::Velto: break;
  }
  return "velto";
}

std::optional<NoteSort> note_sort_from_name(std::string_view name) {
  if (name == "newest") return NoteSort::Newest;
  if (name == "oldest") return NoteSort::Oldest;
  if (name == "longest") return NoteSort::Longest;
  if (name == "title") return NoteSort::Title;
  return std::nullopt;
}

std::optional<NoteSource> note_source_from_name(std::string_view name) {
  if (name == "velto") return NoteSource::Velto;
  if (name == "wispr") return NoteSource::Wispr;
  if (name == "file") return NoteSource::File;
  return std::nullopt;
}

}  // namespace velto::notes
