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
// The most characters of one search (after trimming), as many as a dictation search takes.
inline constexpr size_t kMaxSearchCharacters = 1'000;
// The most tokens the index's tokenizer makes of the different words of one search. Each word
// is a phrase of its tokens, which FTS5 matches token by token, holding each token's list of
// places: one word such as "a.a.a…" of thousands of tokens took seconds and a gigabyte over a
// few thousand notes. Twice the words leaves room for dates, addresses and links among them.
inline constexpr size_t kMaxSearchTokens = 64;

// The search text uses the full-text index when the store's index is ready and the text has a
// word with a letter or digit; otherwise a literal substring match over title, summary,
// attendees and transcript. Each different word is looked for once (repeats add nothing), and
// snippets are made only for the rows of the page. A search of more than kMaxSearchWords
// different words, more than kMaxSearchCharacters characters or more than kMaxSearchTokens
// tokens fails with InvalidArgument and a message for the user, whichever way it would be
// searched. User text is only ever bound as a parameter.
Result<NotePage> query_notes(NotesStore& store, const NoteQuery& query);

Result<FolderList> list_folders(NotesStore& store);

// Most notes first, ties by name ignoring ASCII case, then by key (two people of one name).
Result<std::vector<Person>> list_people(NotesStore& store);

}  // namespace velto::notes
