#pragma once
// Searching the dictations for a literal text. "history.db" holds, beside transcription_history,
// "dictation_search": an FTS5 index of the trigrams of both texts of every entry, kept in step by
// triggers on every insert, edit and delete (saving, editing, retention and deleting alike, by this
// build or any other that writes the file), and an index of the entries by time. A search of three
// characters or more reads the trigram index for the few entries that can hold the text, and checks
// only those; a shorter one, or one in a file without the index, checks every entry. The check is
// LIKE '%text%' (ASCII letters in either case, every other character as it is) for a short text,
// and for a long one velto_contains, which answers the same in time linear in the entry's length
// where LIKE backtracks at every place a beginning of the text matches.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "managers/history/sqlite_connection.h"
#include "utils/result.h"

namespace velto::history {

inline constexpr const char* kDictationSearchTable = "dictation_search";

// Creates the trigram index with its triggers, and the index by time, when missing, filling the
// trigram index from the entries already there, all in one transaction (a failure leaves the file
// as it was). A file that has them is left alone. The schema version is not changed: a file with
// the index is read and written by builds that do not know it as before, and their writes keep it
// in step through the triggers.
Status ensure_dictation_search_index(Connection& conn);

// Registers "velto_contains(text, part)" on the connection: 1 when `text` holds `part` with ASCII
// letters compared in either case (NULL when either is NULL), as `text LIKE '%part%'` with `part`
// escaped; each text ends at its first NUL, as LIKE reads it.
Status register_dictation_search_functions(sqlite3* db);

// A condition on transcription_history (its columns unqualified) that holds for the entries whose
// transcription or post-processed text contains `text` (up to a NUL), with its parameters in
// order. Uses the trigram index when the file has it and `text` has three characters or more;
// when the index leaves many more candidates than the `wanted` newest entries, the statement
// walks the entries by time instead of looking each candidate up. The connection needs
// register_dictation_search_functions. Fails only when the index cannot be read.
struct DictationTextCondition {
  std::string sql;
  std::vector<std::string> params;
  // The order to ask for, newest first: by the index of times when the newest entries are likely
  // to hold the text, by reading the table through otherwise (every entry is read either way, and
  // in the table's own order that is several times cheaper). Entries of one second come in the
  // order they were saved, the last first.
  std::string order_by = "timestamp DESC, id DESC";
};
Result<DictationTextCondition> dictation_text_condition(sqlite3* db, std::string_view text, uint32_t wanted);

}  // namespace velto::history
