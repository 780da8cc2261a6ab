#pragma once
// Small RAII layer over the SQLite C interface used by the notes store and its readers.
// Errors come back as SQLite's own message text, which callers pass on unchanged.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace velto::notes {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

// Opens a database with the given flags. On failure the error is SQLite's message for the
// failed open (the half-open handle is closed).
Result<SqliteDb> open_database(const std::string& path, int flags);

// Runs a text of one or more statements, discarding any rows.
Status exec_batch(sqlite3* db, const std::string& sql);

// A value bound to a placeholder: NULL, a 64-bit integer or a text.
using SqlValue = std::variant<std::monostate, int64_t, std::string>;

// One prepared statement. Owners delete copying.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Status bind(int index, const SqlValue& value);
  Status bind_text(int index, std::string_view text);
  Status bind_int(int index, int64_t value);
  Status bind_null(int index);
  // Binds values to ?1.. in order; fails when their number differs from the statement's.
  Status bind_all(const std::vector<SqlValue>& values);

  // Advances: true with a row, false when done, or SQLite's error.
  Result<bool> step();
  // Steps to the end, for statements without rows.
  Status run();

  bool is_null(int col) const;
  int64_t column_int(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  // Reads a count of notes; fails when the value does not fit 32 unsigned bits.
  Result<uint32_t> column_u32(int col) const;

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check(int rc);

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// A deferred transaction that rolls back unless committed. A failed COMMIT that leaves the
// connection inside the transaction is rolled back too, and the commit's error returned.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace velto::notes
