/*
 * Counts tokens by running the index's tokenizer directly, without writing to a table.
 * count_index_tokens gets the FTS5 interface through fts5_api_of, looks up the tokenizer, creates
 * an instance and passes it the text; the tokenizer then reports each token to count_token, which
 * raises a counter on the caller's stack.
 */
#include "notetaker/store/index_tokens.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velto::notes {
namespace {

int count_token(void* context, int flags, const char*, int, int, int) {
  // A token at the place of the one before (a synonym) is no term of its own.
  if (!(flags & FTS5_TOKEN_COLOCATED)) ++*static_cast<size_t*>(context);
  return SQLITE_OK;
}

}  // namespace

// SELECT fts5(?1) writes the interface's address through the bound pointer. The step's result
// needs no check: if it fails, api is still nullptr and that is returned.
fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api != nullptr && api->iVersion >= 2 ? api : nullptr;
}

Result<size_t> count_index_tokens(sqlite3* db, std::string_view text) {
  // The tokenizer takes the length as an int, so a longer text would not survive the cast below.
  if (text.size() > static_cast<size_t>(INT32_MAX))
    return make_error(ErrorCode::InvalidArgument, "The search is too long");
  fts5_api* api = fts5_api_of(db);
  if (!api) return make_error(ErrorCode::Unavailable, "FTS5 is not available");
  void* user_data = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, kIndexTokenizer, &user_data, &tokenizer) != SQLITE_OK)
    return make_error(ErrorCode::Unavailable, std::string("FTS5 has no tokenizer ") + kIndexTokenizer);
  // xCreate takes an array of non-const pointers, which the constexpr array cannot convert to.
  const char* arguments[std::size(kIndexTokenizerArguments)];
  for (size_t i = 0; i < std::size(kIndexTokenizerArguments); ++i) arguments[i] = kIndexTokenizerArguments[i];
  Fts5Tokenizer* raw = nullptr;
  if (tokenizer.xCreate(user_data, arguments, static_cast<int>(std::size(arguments)), &raw) != SQLITE_OK || !raw)
    return make_error(ErrorCode::Unavailable, std::string("FTS5 refused the tokenizer ") + kIndexTokenizer);
  // Takes ownership once creation has succeeded, so the instance is deleted on the error return
  // below as well.
  std::unique_ptr<Fts5Tokenizer, void (*)(Fts5Tokenizer*)> owned(raw, tokenizer.xDelete);
  size_t tokens = 0;
  if (tokenizer.xTokenize(raw, &tokens, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()), count_token) !=
      SQLITE_OK)
    return make_error(ErrorCode::Internal, "FTS5 could not read the search");
  return tokens;
}

}  // namespace velto::notes
