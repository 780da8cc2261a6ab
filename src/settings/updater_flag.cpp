/*
 * Decides from one environment variable whether update checks are off. The text is decoded,
 * trimmed and lower-cased before it is compared with a short list of "off" words, and the first
 * answer is cached.
 */
#include "settings/updater_flag.h"

#include <cstdlib>

#include "utils/utf8.h"

namespace velto::settings {
namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool read_disable_updater_flag(const std::optional<std::string>& value) {
  if (!value) return false;
  // Must precede the lossy decoding, which would turn a bad byte into a replacement character that
  // counts as true.
  if (!is_valid_utf8(*value)) return false;
  std::u32string cps = utf8_decode_lossy(*value);
  size_t b = 0, e = cps.size();
  while (b < e && is_white_space(cps[b])) ++b;
  while (e > b && is_white_space(cps[e - 1])) --e;
  if (b == e) return false;
  std::u32string t = cps.substr(b, e - b);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  return !(t == U"0" || t == U"no" || t == U"off" || t == U"false");
}

bool updater_disabled() {
  // Initialised once, even with concurrent first callers; later changes to the environment have no
  // effect.
  static const bool disabled = [] {
    const char* v = std::getenv("NODRA_DISABLE_UPDATER");
    return read_disable_updater_flag(v ? std::optional<std::string>(v) : std::nullopt);
  }();
  return disabled;
}

}  // namespace velto::settings
