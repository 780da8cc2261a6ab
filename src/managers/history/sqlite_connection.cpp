/*
 * Wraps the SQLite C API so that failures come back as values carrying SQLite's own message. A
 * Connection prepares Statements; a Statement is bound, stepped and then read column by column.
 * Binds can be chained because they report nothing themselves: the first failure is remembered and
 * returned by the next step.
 */
#include "managers/history/sqlite_connection.h"

#include <sqlite3.h>

#include "utils/atomic_file.h"

namespace velto::history {

namespace {
// NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use one Connection
// at the same time. With URI, a name starting with "file:" is read as a URI.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

void Statement::Deleter::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
// The v2 form puts off the real close until the last statement is finalized, so a Statement may be
// destroyed after its Connection.
void Connection::Deleter::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

// Parameters are numbered from 1, while the column functions count from 0.
Statement& Statement::bind(int index, int64_t value) {
  // Only the first message is kept, as later calls replace the connection's error text.
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK && bind_error_.empty())
    bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
  if (sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
          SQLITE_OK &&
      bind_error_.empty())
    bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  if (value) return bind(index, std::string_view(*value));
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

Result<bool> Statement::step() {
  // A parameter whose bind failed would otherwise be read as NULL and the statement would run with
  // it.
  if (!bind_error_.empty()) return make_error(bind_error_);
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_error(sqlite3_errmsg(db_));
}

// Steps to the end and discards rows, so it also suits statements that return some.
Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) return Status::success();
  }
}

// NULL reads as 0; column_is_null tells the two apart.
int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

std::string Statement::column_text(int column) const {
  // Must come before sqlite3_column_bytes, since it may convert the value and the length has to be
  // that of the converted text.
  const auto* text = sqlite3_column_text(stmt_.get(), column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

int Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_.get());
  for (int i = 0; i < n; ++i)
    if (name == sqlite3_column_name(stmt_.get(), i)) return i;
  return -1;
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  // The companion names are checked too, because SQLite opens those files by itself.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    if (Status own = refuse_planted_link(path.string() + suffix); !own) return std::move(own).take_error();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  // Takes ownership before the result is checked, since a failed open usually still returns a
  // handle that must be closed.
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return make_error(message);
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return conn;
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Status::success();
  // Copied before the buffer is freed.
  std::string error = message ? message : sqlite3_errmsg(db_.get());
  sqlite3_free(message);
  return make_error(error);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled; use exec for several.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return make_error(sqlite3_errmsg(db_.get()));
  }
  return Statement(db_.get(), stmt);
}

Result<int64_t> Connection::query_int64(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt.ok()) return std::move(stmt).take_error();
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).take_error();
  // A query without rows is an error here, unlike in step, where it is a plain false.
  if (!*row) return make_error(kNoRowsError);
  return stmt->column_int64(0);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }
// Autocommit is off from BEGIN until COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
std::string Connection::last_error() const { return sqlite3_errmsg(db_.get()); }

}  // namespace velto::history
