#pragma once
// "velto_snippet": an FTS5 auxiliary function that answers exactly what FTS5's own snippet()
// answers (same arguments: column or -1, opening and closing marks, ellipsis, most tokens), in
// time that grows with the text and its hits rather than with the square of the hits. The
// built-in scores every candidate window by walking every hit of the row again, so a common
// word in a long transcript (thousands of hits) cost seconds per row.

#include <sqlite3.h>

#include "utils/result.h"

namespace velto::notes {

inline constexpr const char* kSnippetFunction = "velto_snippet";

// Registers velto_snippet with the FTS5 module of the connection. Fails when the connection's
// SQLite has no FTS5 or refuses the function; callers then use snippet() itself.
Status register_snippet_function(sqlite3* db);

}  // namespace velto::notes
