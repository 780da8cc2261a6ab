#include "onnx_pipelines/parakeet/transcript_text.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "onnx_pipelines/decode/text.h"
#include "onnx_pipelines/decode/text_util.h"

namespace orvane::onnx::parakeet {
namespace {

// Unicode-aware \s and \b (ICU's defaults), so words in any script keep their space.
const icu::RegexPattern* white_space_pattern() {
  static const icu::RegexPattern* pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    auto* p = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("\\A\\s|\\s\\B|(\\s)\\b"), parse, status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return pattern;
}

bool starts_word(const std::string& text) {
  return text.starts_with(' ') || text.starts_with(decode::kWordMarker);
}

std::string strip_one_leading_marker(const std::string& text) {
  if (text.starts_with(' ')) return text.substr(1);
  if (text.starts_with(decode::kWordMarker)) return text.substr(decode::kWordMarker.size());
  return text;
}

struct Timed {
  std::string text;
  float start;
  float end;
};

}  // namespace

std::string clean_token_text(const std::string& concatenated) {
  const icu::RegexPattern* pattern = white_space_pattern();
  if (!pattern) return std::string(decode::trim(concatenated));
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(concatenated);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::string(decode::trim(concatenated));
  // "$1" is the captured white-space character; ICU gives "" where the group did not take part,
  // so we substitute a literal space ourselves to make any white space before a word one space.
  icu::UnicodeString out;
  while (matcher->find()) {
    const bool captured = matcher->start(1, status) >= 0;
    matcher->appendReplacement(out, captured ? icu::UnicodeString(" ") : icu::UnicodeString(), status);
  }
  matcher->appendTail(out);
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::vector<OnnxSegment> build_segments(const std::vector<std::string>& tokens, const std::vector<float>& timestamps) {
  const size_t n = std::min(tokens.size(), timestamps.size());
  // Words: a token beginning with a space or word marker opens a new word.
  std::vector<Timed> words;
  std::vector<Timed> current;
  auto close_word = [&] {
    if (current.empty()) return;
    std::string text;
    for (const auto& t : current) text += strip_one_leading_marker(t.text);
    std::string trimmed(decode::trim(text));
    if (!trimmed.empty()) words.push_back({std::move(trimmed), current.front().start, current.back().end});
    current.clear();
  };
  for (size_t i = 0; i < n; ++i) {
    const float start = timestamps[i];
    const float end = i + 1 < timestamps.size() ? timestamps[i + 1] : start + 0.05f;
    if (decode::trim(tokens[i]).empty()) continue;
    if (starts_word(tokens[i])) close_word();
    current.push_back({tokens[i], start, end});
  }
  close_word();

  // Segments: a word holding ".", "!" or "?" ends one.
  std::vector<OnnxSegment> segments;
  std::vector<const Timed*> group;
  for (size_t i = 0; i < words.size(); ++i) {
    group.push_back(&words[i]);
    const bool last = i + 1 == words.size();
    if (!last && words[i].text.find_first_of(".!?") == std::string::npos) continue;
    std::string text;
    for (const auto* w : group) text += (text.empty() ? "" : " ") + w->text;
    if (!decode::trim(text).empty()) {
      segments.push_back({std::move(text), std::max(0.0f, group.front()->start - kPadSeconds),
                          std::max(0.0f, group.back()->end - kPadSeconds)});
    }
    group.clear();
  }
  return segments;
}

}  // namespace orvane::onnx::parakeet
