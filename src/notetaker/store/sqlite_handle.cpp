/*
 * Wraps SQLite connections, statements and transactions so that handles are released automatically
 * and failures come back as results. The usual path is open_database, Statement::prepare, the
 * binds, then step or run, with the column readers valid only while step has returned true.
 * Statement and Transaction merely borrow the connection, which must stay open while they are in
 * use.
 */
#include "notetaker/store/sqlite_handle.h"

#include <limits>

namespace velto::notes {

Result<SqliteDb> open_database(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Ownership is taken before the result is checked because SQLite normally hands out a handle
  // even when opening fails, and that handle must be closed too. It is null only when none could
  // be allocated.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return make_error(message);
  }
  return db;
}

Status exec_batch(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases its buffer.
    std::string message = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return make_error(message);
  }
  return {};
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return make_error(sqlite3_errmsg(db));
  }
  return Statement(db, stmt);
}

Status Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return make_error(sqlite3_errmsg(db_));
}

Status Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed text may go away
  // before the statement is stepped.
  return check(sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

Status Statement::bind_int(int index, int64_t value) {
  return check(sqlite3_bind_int64(stmt_.get(), index, value));
}

Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_.get(), index)); }

Status Statement::bind(int index, const SqlValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return bind_int(index, *i);
  if (const auto* s = std::get_if<std::string>(&value)) return bind_text(index, *s);
  return bind_null(index);
}

Status Statement::bind_all(const std::vector<SqlValue>& values) {
  int expected = sqlite3_bind_parameter_count(stmt_.get());
  // SQLite treats unbound placeholders as NULL without complaint, so a missing value would
  // otherwise change the query's meaning silently.
  if (expected != static_cast<int>(values.size())) {
    return make_error("Wrong number of parameters passed to query. Got " + std::to_string(values.size()) +
                      ", needed " + std::to_string(expected));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers placeholders from 1, so values[0] goes to index 1.
    if (auto s = bind(static_cast<int>(i + 1), values[i]); !s) return s;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_error(sqlite3_errmsg(db_));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::move(r).take_error();
    if (!*r) return {};
  }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }

int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

std::string Statement::column_text(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
  if (!text) return {};
  // The length is asked for after the text, when it refers to the UTF-8 form just fetched. Using
  // it keeps any NUL bytes inside the value.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), col)));
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

Result<uint32_t> Statement::column_u32(int col) const {
  int64_t v = column_int(col);
  // The type test is what refuses NULL, which reads as 0 and would pass the range test. 4294967295
  // is accepted; 4294967296 and -1 are not.
  if (sqlite3_column_type(stmt_.get(), col) != SQLITE_INTEGER || v < 0 ||
      v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return make_error("Conversion error from type " + std::to_string(sqlite3_column_type(stmt_.get(), col)) +
                      " at index: " + std::to_string(col) + ", value " + std::to_string(v) +
                      " does not fit a 32-bit count");
  }
  return static_cast<uint32_t>(v);
}

Result<Transaction> Transaction::begin(sqlite3* db) {
  if (auto s = exec_batch(db, "BEGIN DEFERRED"); !s) return make_error(s.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // A moved-from or committed object has no db_. The autocommit test covers errors after which
  // SQLite has already rolled back by itself, when another ROLLBACK would fail.
  if (db_ && !sqlite3_get_autocommit(db_)) exec_batch(db_, "ROLLBACK").ok();
}

Status Transaction::commit() {
  sqlite3* db = db_;
  // Cleared before the COMMIT runs, so the destructor does nothing whatever the outcome.
  db_ = nullptr;
  Status s = exec_batch(db, "COMMIT");
  // s already holds its own copy of the outcome, so the rollback cannot replace the commit's
  // error.
  if (!s && !sqlite3_get_autocommit(db)) exec_batch(db, "ROLLBACK").ok();
  return s;
}

}  // namespace velto::notes
