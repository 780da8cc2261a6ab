#pragma once
// What the notes' full-text index makes of a text: FTS5's own tokenizer, configured as notes_fts
// declares it, asked through the connection's FTS5 module. A search word is one quoted FTS5
// string, and FTS5 reads a string of several tokens as a phrase it checks token by token, so the
// tokens of the words, not the words, are what a search costs.

#include <sqlite3.h>

#include <cstddef>
#include <string_view>

#include "utils/result.h"

namespace velto::notes {

// The tokenizer and its arguments, as in notes_fts's "tokenize = 'unicode61 remove_diacritics 2'".
inline constexpr const char* kIndexTokenizer = "unicode61";
inline constexpr const char* kIndexTokenizerArguments[] = {"remove_diacritics", "2"};

// The FTS5 module of the connection, or nullptr when its SQLite has none.
fts5_api* fts5_api_of(sqlite3* db);

// The tokens the index's tokenizer makes of `text` read as a query: "a.b-c" is three, "budget"
// one, "--" none. Fails (Unavailable) when the connection has no FTS5 or no such tokenizer.
Result<size_t> count_index_tokens(sqlite3* db, std::string_view text);

}  // namespace velto::notes
