/*
 * Writes text as JSON string literals and measures raw JSON text before a parser sees it. The
 * writer alternates runs of plain bytes, copied through the lossy UTF-8 step, with single escaped
 * bytes. The checks scan the text in a loop with constant state, so deep input cannot exhaust the
 * stack here.
 */
#include "utils/json_string.h"

#include <cstdint>

#include "utils/utf8.h"

namespace velto {
namespace {

bool needs_escape(char ch) {
  // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20 without
  // this cast.
  auto c = static_cast<uint8_t>(ch);
  return c < 0x20 || c == '"' || c == '\\';
}

void append_escape(std::string& out, char ch) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (ch) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: {
      auto c = static_cast<uint8_t>(ch);
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // The bytes that need an escape are ASCII, which never continue a sequence, so cutting the
  // text at them leaves every ill-formed subpart whole.
  for (size_t i = 0;;) {
    size_t end = i;
    while (end < s.size() && !needs_escape(s[end])) ++end;
    append_utf8_lossy(out, s.substr(i, end - i));
    if (end == s.size()) break;
    append_escape(out, s[end]);
    i = end + 1;
  }
  out += '"';
}

bool json_nests_deeper_than(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The byte after a backslash is passed over whatever it is, so the second backslash of a
      // pair does not escape the closing quote.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool json_text_refused(std::string_view text, int max_depth) {
  return text.find('\0') != std::string_view::npos || json_nests_deeper_than(text, max_depth);
}

}  // namespace velto
