#pragma once
// The schema of "history.db": migration steps counted in PRAGMA user_version, and the take-over
// of databases whose version was tracked by the earlier release's migration table.

#include <cstdint>
#include <string_view>

#include "managers/history/sqlite_connection.h"
#include "utils/result.h"

namespace velto::history {

inline constexpr int64_t kSchemaVersion = 5;

// The bookkeeping table the earlier release's SQL layer (sqlx) kept; only read, never changed.
inline constexpr std::string_view kLegacyMigrationsTable = "_sqlx_migrations";

// Step n (1-based) brings the schema from version n-1 to n; each is run as one batch.
std::string_view migration_step(int64_t step);

// When the legacy table exists and user_version is still 0, sets user_version to the highest
// successfully applied legacy version. A failing existence check or version query counts as
// nothing to convert; failing to read or set user_version is an error.
Status convert_legacy_tracking(Connection& conn);

// Applies the missing steps up to kSchemaVersion in one transaction and sets user_version.
// A failure rolls everything of this run back. A version below 0 or above kSchemaVersion is
// refused without touching the database.
Status migrate_to_latest(Connection& conn);

}  // namespace velto::history
