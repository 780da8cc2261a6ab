#pragma once
// The transcript text a speech pass returns, without the whitespace around it.
// One definition for the module's sources, included by them only.

#include <string>
#include <string_view>

namespace velto::notetaker {

inline std::string trim_transcript_text(std::string_view s) {
  const auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace velto::notetaker
