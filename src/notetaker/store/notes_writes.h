#pragma once
// Writes of the notes store: transcripts, people, full-text rows, renames, deletions and
// folders, plus the plain list of recent notes and the loading of one whole note.
//
// Store-level operations take the store's mutex themselves; connection-level ones
// (`reindex_meeting_fts`, `replace_note_people`) run inside whatever the caller holds,
// including an open transaction.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "notetaker/store/notes_store.h"
#include "notetaker/store/notes_types.h"
#include "utils/result.h"

namespace velto::notes {

// Rebuilds the note's full-text row from its meetings row, people and ordered segments, at the
// note's own rowid in `meetings` (see NotesStore::search_index_placed). An id without a meetings
// row just loses its old row. No transaction of its own.
Status reindex_meeting_fts(sqlite3* db, const std::string& meeting_id);

// A full-text row that had to leave another note's place: whose it is and where it went.
struct MovedRow {
  std::string note;
  int64_t rowid = 0;
};

// reindex_meeting_fts for the index upkeep, which already removed every other row of the note it
// knows of: with `rows_elsewhere` false the note's rows are not searched for elsewhere (a scan of
// every indexed text). Answers the row it moved out of the note's place, if any.
Result<std::optional<MovedRow>> place_meeting_fts(sqlite3* db, const std::string& meeting_id, bool rows_elsewhere);

// The note whose full-text row has that rowid, if there is one.
Result<std::optional<std::string>> full_text_row_note(sqlite3* db, int64_t rowid);

// Rewrites the note's people from its attendee texts; two texts of one person keep the first
// one's name. Does not touch the full-text row. No transaction of its own.
Status replace_note_people(sqlite3* db, const std::string& meeting_id, const std::vector<std::string>& attendees);

// Replaces the transcript and re-indexes the note in one transaction; on failure the note
// keeps its previous segments. Fails for an id without a meetings row.
Status replace_segments(NotesStore& store, const std::string& meeting_id, const std::vector<TranscriptSegment>& segments);

// Up to 500 newest notes; with a non-blank search only those whose title, summary or
// transcript contains it literally (ASCII case ignored). The error is SQLite's text.
Result<std::vector<MeetingSummary>> list_meetings(NotesStore& store, const std::optional<std::string>& search);

// One whole note, nothing when no note has the id.
Result<std::optional<MeetingDetail>> load_meeting_detail(NotesStore& store, const std::string& id);

// Sets the trimmed title and rebuilds the full-text row in one hold of the mutex.
Status rename_note(NotesStore& store, const std::string& id, const std::string& title);

// Deletes the note's rows (segments, people, full-text row, meetings row) in one transaction,
// and only then its audio folder `recordings_dir/<id>`, so a failed deletion never leaves a
// note without its audio. An id that is not one plain path component removes no folder; a
// failure to remove the folder is logged and ignored. An unknown id succeeds.
Status delete_note(NotesStore& store, const std::string& id, const std::filesystem::path& recordings_dir);

inline constexpr const char* kFolderNeedsName = "A folder needs a name.";
inline constexpr const char* kFolderGone = "That folder no longer exists.";

// A new folder after the others, id "f<now_ms>" with "x" appended while taken.
Result<Folder> create_folder(NotesStore& store, const std::string& name, int64_t now_ms);
// Fails with kFolderGone when no folder has the id.
Status rename_folder(NotesStore& store, const std::string& id, const std::string& name);
// Takes every note out of the folder and deletes it, in one transaction. Unknown ids succeed.
Status delete_folder(NotesStore& store, const std::string& id);
// Files the note in the folder, or in none for nothing; kFolderGone for a missing folder.
Status move_note_to_folder(NotesStore& store, const std::string& note_id, const std::optional<std::string>& folder_id);

}  // namespace velto::notes
