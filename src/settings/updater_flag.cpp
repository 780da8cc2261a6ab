#include "settings/updater_flag.h"

#include <cstdlib>
#include <vector>

namespace velto::settings {
namespace {

// Decodes UTF-8 into code points; false when the text is not valid UTF-8.
bool decode_utf8(const std::string& s, std::vector<char32_t>& out) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t cp;
    if (c < 0x80) {
      n = 1, cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    out.push_back(cp);
    i += n;
  }
  return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool read_disable_updater_flag(const std::optional<std::string>& value) {
  if (!value) return false;
  std::vector<char32_t> cps;
  if (!decode_utf8(*value, cps)) return false;
  size_t b = 0, e = cps.size();
  while (b < e && is_white_space(cps[b])) ++b;
  while (e > b && is_white_space(cps[e - 1])) --e;
  if (b == e) return false;
  std::u32string t(cps.begin() + static_cast<std::ptrdiff_t>(b), cps.begin() + static_cast<std::ptrdiff_t>(e));
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  return !(t == U"0" || t == U"no" || t == U"off" || t == U"false");
}

bool updater_disabled() {
  static const bool disabled = [] {
    const char* v = std::getenv("NODRA_DISABLE_UPDATER");
    return read_disable_updater_flag(v ? std::optional<std::string>(v) : std::nullopt);
  }();
  return disabled;
}

}  // namespace velto::settings
