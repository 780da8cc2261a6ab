#pragma once
// A thin owner of one SQLite connection and its statements. Every history operation opens its
// own connection and drops it when done, so nothing here is shared between threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velto::history {

// The text callers show for a query that needed a row and found none.
inline constexpr const char* kNoRowsError = "Query returned no rows";

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Parameters are 1-based, as in SQL text ("?1").
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::optional<std::string>& value);  // none binds NULL

  // Advances to the next row: true on a row, false when done, an error otherwise. The first
  // binding error, if any, is reported here.
  Result<bool> step();
  // Runs a statement that returns no rows to its end.
  Status run();

  int64_t column_int64(int column) const;
  bool column_is_null(int column) const;
  std::string column_text(int column) const;                   // NULL reads as ""
  std::optional<std::string> column_optional_text(int column) const;  // NULL reads as none
  // Index of a named result column, -1 when the statement has none by that name.
  int column_index(std::string_view name) const;

 private:
  friend class Connection;
  struct Deleter {
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Deleter> stmt_;
  std::string bind_error_;
};

class Connection {
 public:
  // Opens (creating when missing) the database read-write with URI names and no per-connection
  // mutex, and makes it wait up to 5,000 ms for locks held by other connections.
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs SQL text that may hold several statements.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Runs a one-row, one-integer query ("PRAGMA user_version").
  Result<int64_t> query_int64(std::string_view sql);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  bool in_transaction() const;
  std::string last_error() const;
  sqlite3* raw() const { return db_.get(); }

 private:
  struct Deleter {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Deleter> db_;
};

}  // namespace velto::history
