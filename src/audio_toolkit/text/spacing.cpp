/*
 * Copies the text byte by byte, rewriting runs of spaces and tabs on the way; this cannot split a
 * UTF-8 character, whose multi-byte sequences contain no ASCII bytes.
 */
#include "audio_toolkit/text/spacing.h"

#include "audio_toolkit/text/unicode_text.h"

namespace velto::text {

std::string normalize_spacing(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  auto is_punct = [](char c) { return c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':'; };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_blank(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j < text.size() && is_punct(text[j])) {
      // dropped
    } else if (j - i >= 2) {
      out.push_back(' ');
    } else {
      // A lone blank is kept as it is, so a single tab stays a tab.
      out.push_back(text[i]);
    }
    i = j;
  }
  return trim_utf8(out);
}

}  // namespace velto::text
