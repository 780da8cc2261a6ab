#include "managers/history/history_schema.h"

#include <fmt/format.h>

#include <array>

#include "logging/log.h"

namespace velto::history {

namespace {

constexpr const char* kLog = "nodra_app_lib::managers::history";

// Index i holds step i + 1. Raising kSchemaVersion without adding a text here still compiles and
// leaves an empty last step. A file already past a step never runs it again, so a schema change
// needs a new step at the end.
constexpr std::array<std::string_view, kSchemaVersion> kSteps = {
    "CREATE TABLE IF NOT EXISTS transcription_history (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            file_name TEXT NOT NULL,\n"
    "            timestamp INTEGER NOT NULL,\n"
    "            saved BOOLEAN NOT NULL DEFAULT 0,\n"
    "            title TEXT NOT NULL,\n"
    "            transcription_text TEXT NOT NULL\n"
    "        );",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
    "CREATE TABLE IF NOT EXISTS dictation_days (\n"
    "            day TEXT PRIMARY KEY,\n"
    "            dictations INTEGER NOT NULL DEFAULT 0,\n"
    "            words INTEGER NOT NULL DEFAULT 0,\n"
    "            timed_words INTEGER NOT NULL DEFAULT 0,\n"
    "            duration_ms INTEGER NOT NULL DEFAULT 0\n"
    "        );",
};

bool legacy_table_exists(Connection& conn) {
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)");
  if (!stmt.ok()) return false;
  stmt->bind(1, kLegacyMigrationsTable);
  auto row = stmt->step();
  return row.ok() && *row && stmt->column_int64(0) != 0;
}

// MAX over no rows is NULL, which COALESCE turns into 0. Rows (1,1), (2,1), (3,0) give 2.
int64_t legacy_version(Connection& conn) {
  auto v = conn.query_int64(
      fmt::format("SELECT COALESCE(MAX(version), 0) FROM {} WHERE success = 1", kLegacyMigrationsTable));
  return v.ok() ? *v : 0;
}

}  // namespace

std::string_view migration_step(int64_t step) {
  if (step < 1 || step > kSchemaVersion) return {};
  return kSteps[static_cast<size_t>(step - 1)];
}

Status convert_legacy_tracking(Connection& conn) {
  if (!legacy_table_exists(conn)) return Status::success();
  auto user_version = conn.query_int64("PRAGMA user_version");
  if (!user_version.ok()) return std::move(user_version).take_error();
  // A counter already in use wins over the legacy table, so the take-over happens at most once per
  // file.
  if (*user_version >= 1) return Status::success();
  int64_t version = legacy_version(conn);
  if (version <= 0) return Status::success();
  log::info(kLog, "Converting legacy sqlx migration tracking (version {}) to user_version", version);
  if (auto st = conn.exec(fmt::format("PRAGMA user_version = {}", version)); !st.ok()) return st;
  log::info(kLog, "Migration tracking converted: user_version set to {}", version);
  return Status::success();
}

Status migrate_to_latest(Connection& conn) {
  auto current = conn.query_int64("PRAGMA user_version");
  if (!current.ok()) return std::move(current).take_error();
  int64_t v = *current;
  if (v < 0) return make_error(fmt::format("Invalid database version {}", v));
  if (v > kSchemaVersion)
    return make_error(fmt::format("Database version {} is newer than this application supports ({})", v,
                                  kSchemaVersion));
  if (v == kSchemaVersion) return Status::success();

  if (auto st = conn.exec("BEGIN DEFERRED"); !st.ok()) return st;
  auto fail = [&](Status st) {
    // SQLite ends the transaction itself on some errors, such as a full disk, and a ROLLBACK would
    // then fail. Its result is dropped so that the caller gets the first error.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return st;
  };
  // From version 2 this runs steps 3, 4 and 5.
  for (int64_t step = v + 1; step <= kSchemaVersion; ++step) {
    if (auto st = conn.exec(migration_step(step)); !st.ok())
      return fail(make_error(fmt::format("migration step {}: {}", step, st.error())));
  }
  // user_version is stored in the database header and is part of the transaction, so tables and
  // version change together or not at all.
  if (auto st = conn.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !st.ok()) return fail(st);
  if (auto st = conn.exec("COMMIT"); !st.ok()) return fail(st);
  return Status::success();
}

}  // namespace velto::history
