/*
 * Appends JSON tokens to one string and places the commas from two flags, so callers only have to
 * nest their begin, end and key calls correctly. Values pass through separate() first, while key()
 * writes its own comma. Floats go through format_f32(), which picks the layout by decimal
 * exponent.
 */
#include "engine_supervisor/json_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "utils/json_string.h"

namespace velto::engine_supervisor {

std::string format_f32(float v) {
  // Shortest round-trip digits, as d[.ddd]e±X, then laid out in plain or scientific form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, end - buf);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // The exponent arrives padded, as in 2.5e-07; atoi takes the sign and the zero and gives -7.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  if (digits == "0") return out + "0.0";
  if (exponent >= -6 && exponent <= 12) {
    if (exponent >= 0) {
      // 123.456 has digits 123456 and exponent 2, so int_len is 3 and the point goes after 123.
      // For 3.0 the only digit is 3, and ".0" is added to keep the text a float.
      size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += fmt::format("e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out;
}

void JsonWriter::separate() {
  // key() has already dealt with the comma and cleared first_, so the value after a key adds
  // nothing here.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

void JsonWriter::key(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
}
void JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}
void JsonWriter::null() {
  separate();
  out_ += "null";
}
void JsonWriter::i64(int64_t v) {
  separate();
  out_ += fmt::format("{}", v);
}
void JsonWriter::u64(uint64_t v) {
  separate();
  out_ += fmt::format("{}", v);
}
void JsonWriter::f32(float v) {
  if (!std::isfinite(v)) {
    // null() calls separate() itself; calling it here as well would put a stray comma before the
    // null.
    null();
    return;
  }
  separate();
  out_ += format_f32(v);
}

}  // namespace velto::engine_supervisor
