#pragma once
// The one JSON string writer: every hand-built JSON text (settings files, the worker wire)
// quotes its strings here, so they all read back the same way.

#include <string>
#include <string_view>

namespace velto {

// Appends s as a JSON string literal: quote and backslash escaped; \b \t \n \f \r as their
// two-character escapes; other control characters below 0x20 as \u00xx (lowercase hex);
// everything else as its own UTF-8 bytes. Ill-formed UTF-8 is written as U+FFFD (one per
// maximal ill-formed subpart, as utf8_lossy), so the result is always valid JSON.
void append_json_string(std::string& out, std::string_view s);

// True when arrays and objects in the JSON text nest deeper than max_depth (brackets inside
// strings do not count). Parsing recurses once per level, so text from outside is measured
// with this first and refused when too deep, rather than exhausting the stack.
bool json_nests_deeper_than(std::string_view text, int max_depth);

// True when text from outside must not reach the JSON reader: it nests deeper than max_depth,
// or it holds a NUL byte, which is never valid in JSON text and which the reader takes for the
// end of its input, so that a valid document followed by NUL and junk would be accepted.
bool json_text_refused(std::string_view text, int max_depth);

}  // namespace velto
