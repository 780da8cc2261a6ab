#pragma once
// The two store operations the importers need: whether a note id is taken, and writing one
// imported note whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notetaker/store/notes_store.h"
#include "notetaker/store/notes_types.h"
#include "utils/result.h"

namespace velto::notes {

// Whether notes.db holds a note with this id; SQLite's text on failure.
Result<bool> meeting_exists(NotesStore& store, const std::string& id);

// One imported note: status "ready", the notice shown above it, the source "file" (any other
// source is stored as "wispr").
struct ImportedMeeting {
  std::string id;
  NoteSource source = NoteSource::File;
  std::string title;
  int64_t started_at = 0;
  int64_t duration_ms = 0;
  std::string notice;
  std::optional<std::string> summary;
  std::vector<TranscriptSegment> segments;
};

// Writes the meetings row, its segments and its full-text row in one transaction under one hold
// of the store's mutex, so a failure leaves no row behind and a later import tries the note
// again. The error is SQLite's text (a taken id fails on the primary key).
Status insert_imported_meeting(NotesStore& store, const ImportedMeeting& meeting);

}  // namespace velto::notes
