#pragma once
// Reading JSON text that follows the grammar but that the JSON reader refuses as a whole: a
// number beyond the range of a double (1e400, or a 400-digit integer), a string holding bytes
// that are not UTF-8, or an escaped surrogate without its other half. One such value would
// otherwise cost the whole document, so the text is repaired value by value and read again;
// everything else in it stays byte for byte as it was. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct JsonRepairOptions {
  bool numbers = true;  // out-of-range numbers become null
  bool texts = true;    // ill-formed UTF-8 and lone surrogate escapes become U+FFFD, in names too
};

struct JsonRepair {
  std::string text;
  size_t numbers = 0;  // numbers replaced by null
  size_t texts = 0;    // strings in which something was replaced
};

// The repaired text, or nothing when no value needed repair. Text that breaks the grammar in
// other ways is left as it is (the reader then refuses it as before).
std::optional<JsonRepair> repair_json_text(std::string_view text, JsonRepairOptions options = {});

// The text of the number that the last member `key` of the top-level object holds, as written
// ("1e400", "2.50"); nothing when the text is not an object, has no such member, or the member's
// value is not a number. Member names are compared after their escapes are read.
std::optional<std::string> top_level_number_text(std::string_view text, std::string_view key);

}  // namespace velto
