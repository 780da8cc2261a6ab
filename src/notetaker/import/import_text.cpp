/*
 * Text helpers for the import readers: trimming by Unicode White_Space, splitting into lines and
 * reading a file. Trimming works on UTF-8 bytes in place, by measuring the whitespace run at
 * either end and copying what lies between.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>

#include "notetaker/import/import_report.h"
#include "utils/file_bytes.h"

namespace velto::notes_import {
namespace {

// Byte length of the White_Space run at the start of s.
size_t leading_ws_bytes(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(s.data(), next, n, c);
    // c is negative for an ill-formed sequence. Trimming stops there, so broken bytes are kept,
    // not taken for space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return static_cast<size_t>(i);
}

// Byte length of s without its trailing White_Space run.
size_t without_trailing_ws(std::string_view s) {
  int32_t i = static_cast<int32_t>(s.size());
  while (i > 0) {
    int32_t prev = i;
    UChar32 c;
    U8_PREV(s.data(), 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = prev;
  }
  return static_cast<size_t>(i);
}

}  // namespace

std::string trim_start_ws(std::string_view text) { return std::string(text.substr(leading_ws_bytes(text))); }
std::string trim_end_ws(std::string_view text) { return std::string(text.substr(0, without_trailing_ws(text))); }
// The end is cut first, so text made only of whitespace is already empty when the start is
// measured.
std::string trim_ws(std::string_view text) { return trim_start_ws(text.substr(0, without_trailing_ws(text))); }

// The lines are views into text, which must outlive them. "a\r\n\nb\r" gives "a", "" and "b\r":
// the last carriage return stays because no line feed follows it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

Result<std::string> read_import_file(const std::filesystem::path& path) {
  auto bytes = velto::read_file_bytes(path);
  if (!bytes.ok()) return make_error(velto::file_error_text(bytes.error()));
  return std::move(bytes).value();
}

}  // namespace velto::notes_import
