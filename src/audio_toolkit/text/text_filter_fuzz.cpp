// Feeds arbitrary transcripts, custom words and replacements through the whole filter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio_toolkit/text/text_filter.h"

// A worked input: the byte 3, then "ab", NUL, "cd", NUL, "hi" sets the custom word "ab", a
// replacement of "cd" by "ab", and filters "hi".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // Layout: flags byte, then NUL-separated custom word, replacement source, and the text.
  velto::settings::AppSettings s;
  if (input.empty()) return 0;
  uint8_t flags = static_cast<uint8_t>(input[0]);
  input.erase(0, 1);
  auto cut = [&](std::string& from) {
    // Without a NUL, p is npos: the head takes all that is left and the remainder becomes empty,
    // so short inputs still run with empty fields.
    auto p = from.find('\0');
    std::string head = from.substr(0, p);
    from = p == std::string::npos ? std::string() : from.substr(p + 1);
    return head;
  };
  std::string word = cut(input);
  std::string replacement = cut(input);
  if (flags & 1) s.custom_words = {word};
  if (flags & 2) s.word_replacements = {{replacement, word}};
  // The replacement source doubles as the filler word, so one string can reach both steps.
  if (flags & 4) s.custom_filler_words = std::vector<std::string>{replacement};
  if (flags & 8) s.chinese_script = velto::settings::ChineseScript::Traditional;
  auto evidence = (flags & 16) ? velto::text::LanguageEvidence::unknown() : velto::text::LanguageEvidence::user_selected("zh");
  (void)velto::text::filter_transcription_text(input, s, false, evidence, {});
  return 0;
}
