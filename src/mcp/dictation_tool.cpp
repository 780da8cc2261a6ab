/*
 * Answers one search by building a single SELECT from optional parts and turning its rows into
 * JSON. Each argument that is given adds an SQL condition and its bound values to two parallel
 * lists, which are joined only once all arguments have been checked. The database is opened
 * read-only for each call, so no state is kept between calls. The first failure ends the call with
 * its message, and no partial list is returned.
 */
#include "mcp/dictation_tool.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "managers/history/history_search.h"
#include "mcp/local_time.h"
#include "notetaker/store/sqlite_handle.h"
#include "notetaker/store/text_fold.h"

namespace velto::mcp {
namespace {

using notes::SqlValue;
using notes::Statement;

// SQLite's type codes 1 to 5 index the table, and any other code prints as Unknown. A blob (4) in
// column 1 gives "Invalid column type Blob at index: 1, name: transcription_text".
std::string column_type_error(int col, const char* name, int type) {
  static const char* kTypes[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  return "Invalid column type " + std::string(type >= 1 && type <= 5 ? kTypes[type] : "Unknown") + " at index: " +
         std::to_string(col) + ", name: " + name;
}

ToolOutcome search_dictations(const std::filesystem::path& data_dir, const json& args) {
  auto path = data_dir / "history.db";
  struct stat st;
  // Checked before opening, so that a user who has no history yet gets a plain answer rather than
  // an SQLite error.
  if (stat(path.c_str(), &st) != 0) return ToolOutcome::failure("No dictations yet on this computer.");
  auto db = notes::open_database(path.string(), SQLITE_OPEN_READONLY);
  if (!db) return ToolOutcome::failure("Could not open the dictation history: " + db.error());

  std::vector<std::string> conditions;
  std::vector<SqlValue> params;
  const uint32_t limit = whole_number_argument(args, "limit", 30, 200, true);
  // Newest first; dictations of one second in the order they were saved, the last first.
  std::string order_by = "timestamp DESC, id DESC";
  if (auto query = text_argument(args, "query")) {
    const size_t length = notes::count_characters(*query);
    if (length > kMaxDictationQueryCharacters)
      return ToolOutcome::failure(fmt::format(
          "The query has {} characters; search_dictations takes at most {}. Search for a shorter part of it.", length,
          kMaxDictationQueryCharacters));
    // SQL functions belong to one connection, so they are registered on this one before any
    // statement that may use them is prepared.
    if (Status s = history::register_dictation_search_functions(db->get()); !s) return ToolOutcome::failure(s.error());
    auto text = history::dictation_text_condition(db->get(), *query, limit);
    if (!text) return ToolOutcome::failure(text.error());
    conditions.push_back(text->sql);
    order_by = text->order_by;
    // The placeholders are plain "?", bound by position: values must be appended in the same order
    // as their conditions.
    for (auto& p : text->params) params.emplace_back(std::move(p));
  }
  auto from = parse_date_argument(args, "from");
  if (from.error) return ToolOutcome::failure(*from.error);
  if (from.start_ms) {
    conditions.push_back("timestamp >= ?");
    params.emplace_back(*from.start_ms / 1000);
  }
  auto to = parse_date_argument(args, "to");
  if (to.error) return ToolOutcome::failure(*to.error);
  if (to.next_day_ms) {
    // The next local midnight, not midnight + 86,400 s, so days with a clock change are whole.
    conditions.push_back("timestamp < ?");
    params.emplace_back(*to.next_day_ms / 1000);
  }
  std::string where;
  // With both dates and no query this gives "WHERE timestamp >= ? AND timestamp < ?". A condition
  // that contains OR needs its own parentheses, since AND binds tighter.
  for (size_t i = 0; i < conditions.size(); ++i) where += (i ? " AND " : "WHERE ") + conditions[i];

  auto stmt =
      Statement::prepare(db->get(),
                         "SELECT timestamp, transcription_text, post_processed_text FROM transcription_history\n"
                         "             " +
                             where + " ORDER BY " + order_by + " LIMIT " + std::to_string(limit));
  // SQLite reads a file lazily, so one that is not a database can open without error and fail only
  // here.
  if (!stmt) return ToolOutcome::failure(stmt.error());
  if (auto s = stmt->bind_all(params); !s) return ToolOutcome::failure(s.error());

  json list = json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return ToolOutcome::failure(row.error());
    if (!*row) break;
    // The types are read before any value, because fetching a value may convert it and leave its
    // reported type undefined.
    int t0 = sqlite3_column_type(stmt->get(), 0);
    int t1 = sqlite3_column_type(stmt->get(), 1);
    int t2 = sqlite3_column_type(stmt->get(), 2);
    if (t0 != SQLITE_INTEGER) return ToolOutcome::failure(column_type_error(0, "timestamp", t0));
    if (t1 != SQLITE_TEXT) return ToolOutcome::failure(column_type_error(1, "transcription_text", t1));
    if (t2 != SQLITE_TEXT && t2 != SQLITE_NULL) return ToolOutcome::failure(column_type_error(2, "post_processed_text", t2));
    int64_t seconds = stmt->column_int(0);
    auto processed = stmt->column_optional_text(2);
    // A blank cleaned text counts as none, and the raw text is shown.
    std::string text =
        processed && !notes::trim_unicode(*processed).empty() ? *processed : stmt->column_text(1);
    // Seconds that would overflow as milliseconds, in either direction, become INT64_MAX.
    int64_t ms = seconds > INT64_MAX / 1000 || seconds < INT64_MIN / 1000 ? INT64_MAX : seconds * 1000;
    list.push_back({{"at", format_local_time(ms)}, {"text", std::move(text)}});
  }
  return ToolOutcome::success({{"dictations", std::move(list)}});
}

}  // namespace

// The description of limit repeats the 30 and 200 that search_dictations passes to
// whole_number_argument, so they change together.
McpTool search_dictations_tool() {
  json props{{"query", argument_schema("string", "Words to find. Leave out for the latest.")},
             {"from", date_parameter_schema("Earliest date")},
             {"to", date_parameter_schema("Latest date (inclusive)")},
             {"limit", argument_schema("integer", "Default 30, max 200.")}};
  return {"search_dictations",
          make_tool_definition("search_dictations",
                               "Search what the user dictated with Velto's voice typing (not meetings). Newest first.",
                               std::move(props)),
          search_dictations};
}

}  // namespace velto::mcp
