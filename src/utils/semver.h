#pragma once
// Semantic versions ("0.1.6", "1.2.0-beta.1"): parsed, printed and ordered by precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace velto {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;  // pre-release, empty for a release
  // "MAJOR.MINOR.PATCH" with an optional "-pre" and "+build" (ignored); a leading "v" is allowed.
  static std::optional<SemVer> parse(const std::string& text);
  std::string to_string() const;
};
// Semantic-version precedence: a pre-release orders below its release.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
bool operator==(const SemVer& a, const SemVer& b);

}  // namespace velto
