#pragma once
// The notes list's queries: one filtered, sorted page with full-text search and snippets, the
// folder list with counts, and the people of all notes. Each runs on a reader of its own
// (NotesStore::reading), so a page, its total and its snippets come from one state of the file
// and no write waits for them.

#include <cstddef>
#include <vector>

#include "notetaker/store/notes_store.h"
#include "notetaker/store/notes_types.h"
#include "utils/result.h"

namespace velto::notes {

// The most different words one search looks for.
inline constexpr size_t kMaxSearchWords = 32;

// The search text uses the full-text index when the store's index is ready and the text has a
// word with a letter or digit; otherwise a literal substring match over title, summary,
// attendees and transcript. Each different word is looked for once (repeats add nothing), and
// snippets are made only for the rows of the page. More than kMaxSearchWords different words
// fail with InvalidArgument. User text is only ever bound as a parameter.
Result<NotePage> query_notes(NotesStore& store, const NoteQuery& query);

Result<FolderList> list_folders(NotesStore& store);

// Most notes first, ties by name ignoring ASCII case, then by key (two people of one name).
Result<std::vector<Person>> list_people(NotesStore& store);

}  // namespace velto::notes
