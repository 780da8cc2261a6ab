/*
 * Supplies the text primitives the vocabulary readers and decoders build on: white-space trimming,
 * strict base64 and bounded file reading. Trimming works on whole UTF-8 characters, with the
 * backward search confirming its find through the forward one. Failures come back as empty
 * optionals or error text.
 */
#include "onnx_pipelines/decode/text_util.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "utils/file_bytes.h"
#include "utils/utf8.h"

namespace orvane::decode {
namespace {

bool is_space_code_point(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

size_t white_space_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  const auto step = velto::utf8_next(s, pos);
  return step.well_formed && is_space_code_point(step.code_point) ? step.length : 0;
}

// Steps back over at most three continuation bytes to find where the last character starts. For
// U+3000, stored as E3 80 80, it starts at the third byte back and returns 3.
size_t white_space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const size_t start = end - len;
    if ((static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) continue;  // continuation byte
    // The lengths must agree: a space followed by a stray 0x80 is two bytes back but only one byte
    // long, so it gives 0 and the stray byte is kept.
    return white_space_at(s, start) == len ? len : 0;
  }
  return 0;
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (size_t n = white_space_before(s, end)) end -= n;
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (size_t n = white_space_at(s, start)) start += n;
  return trim_end(s.substr(start));
}

std::optional<std::string> base64_decode(std::string_view t) {
  // An empty input passes this test, skips the loop and decodes to an empty string.
  if (t.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    const bool last = i + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t[i + k];
      if (c == '=') {
        // Padding may stand only in the last two places of the last group.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "QQ==" gives 16 twice, so n is 0x410000 and the one output byte is 0x41. "QR==" gives
    // 0x411000, whose hidden bits are not zero, so it is refused.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Canonical form: the bits the padding hides must be zero.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

FileText read_text_file(const std::string& path) {
  // Only a regular file is opened, and only so much of it is read: a FIFO in a model folder
  // would hold the open for ever, and a link to a device such as /dev/zero never ends.
  auto bytes = velto::read_file_bytes(path, kMaxTextFileBytes);
  if (!bytes.ok()) {
    if (bytes.error() == velto::kNotRegularFile) return {std::nullopt, fmt::format("{}: not a regular file", path)};
    if (bytes.error() == EFBIG)
      return {std::nullopt,
              fmt::format("{}: larger than {} bytes, too large for a vocabulary", path, kMaxTextFileBytes)};
    return {std::nullopt, std::strerror(bytes.error())};
  }
  std::string text = std::move(bytes).value();
  // Later code can rely on valid UTF-8 in any text returned, as bad bytes are refused here instead
  // of replaced.
  if (!velto::is_valid_utf8(text)) return {std::nullopt, "stream did not contain valid UTF-8"};
  return {std::move(text), {}};
}

}  // namespace orvane::decode
