/*
 * Cleans up a transcript in a fixed sequence of passes, each working on the previous one's output.
 * The language is settled first, from the evidence or the untouched text, because script
 * conversion and the built-in filler list depend on it. Custom words, filler removal, stutter
 * collapsing and whitespace clean-up follow, and the user's replacements come last, so their
 * output is not altered by the earlier passes. The regex passes use ICU, which works on UTF-16,
 * while character tests run on UTF-32, hence the conversions between them.
 */
#include "audio_toolkit/text/text_filter.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "audio_toolkit/text/custom_words.h"
#include "audio_toolkit/text/language_detect.h"
#include "audio_toolkit/text/spacing.h"
#include "audio_toolkit/text/unicode_text.h"
#include "chinese_script/chinese_script.h"
#include "logging/log.h"

namespace velto::text {
namespace {

constexpr const char* kLanguageTarget = "nodra_app_lib::managers::transcription";

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

// Returns null when ICU rejects the pattern; callers that build patterns from user words then skip
// that word.
std::unique_ptr<RegexPattern> compile(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<RegexPattern> p(RegexPattern::compile(UnicodeString::fromUTF8(pattern), parse_error, status));
  if (U_FAILURE(status)) return nullptr;
  return p;
}

std::string utf8(const UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Evidence of any kind but Unknown is taken as given. Only Unknown falls back to detection on the
// text, and only when a later pass would use the answer.
std::optional<std::string> resolve_language(const std::string& text, const settings::AppSettings& settings,
                                            const LanguageEvidence& evidence,
                                            const std::vector<std::string>& allowed) {
  using K = LanguageEvidence::Kind;
  switch (evidence.kind) {
    case K::UserSelected:
    case K::ModelConstrained:
    case K::ModelDetected:
    case K::TextDetected:
      return evidence.language;
    case K::TranslatedToEnglish:
      return std::string("en");
    case K::Unknown:
      break;
  }
  // A custom filler list, even an empty one, replaces the built-in list, so the language no longer
  // matters for fillers.
  bool needed = settings.chinese_script != settings::ChineseScript::AsTranscribed ||
                (settings.filler_word_removal_enabled && !settings.custom_filler_words.has_value());
  if (!needed) return std::nullopt;
  auto detected = detect_language(text, allowed);
  if (detected) log::debug(kLanguageTarget, "Text-based language detection resolved '{}'", *detected);
  return detected;
}

// Appends `piece`, upper-casing its first alphanumeric character while `capitalize` is set.
void append_piece(std::u32string& out, std::u32string_view piece, bool& capitalize) {
  if (!capitalize) {
    out += piece;
    return;
  }
  auto it = std::find_if(piece.begin(), piece.end(), is_alphanumeric);
  // Without a letter or digit here, capitalize stays set and carries over to the next piece.
  if (it == piece.end()) {
    out += piece;
    return;
  }
  out.append(piece.begin(), it);
  out += full_upper(std::u32string_view(&*it, 1));
  out.append(it + 1, piece.end());
  capitalize = false;
}

// Blank text counts as a sentence end, so a filler that opens the transcript hands its capital on.
bool ends_sentence(const std::u32string& rebuilt) {
  auto t = trim(rebuilt);
  if (t.empty()) return true;
  char32_t last = t.back();
  return last == U'.' || last == U'!' || last == U'?' || last == U'\u2026';
}

// Copies the text between matches and drops the matches. When a capitalised filler stood at a
// sentence start, the next word takes over the capital: "Um, so yes" becomes " So yes", and the
// space left over is trimmed by a later pass.
std::string apply_filler_pattern(const std::string& text, const RegexPattern& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UnicodeString input = UnicodeString::fromUTF8(text);
  // The matcher refers to input rather than copying it, so input must stay alive and unchanged
  // while m is used.
  std::unique_ptr<RegexMatcher> m(pattern.matcher(input, status));
  if (U_FAILURE(status)) return text;
  std::u32string rebuilt;
  bool capitalize = false;
  int32_t last = 0;
  while (m->find(status) && U_SUCCESS(status)) {
    int32_t start = m->start(status), end = m->end(status);
    append_piece(rebuilt, utf8_decode_lossy(utf8(input.tempSubStringBetween(last, start))), capitalize);
    auto matched = utf8_decode_lossy(utf8(input.tempSubStringBetween(start, end)));
    if (!matched.empty() && is_uppercase(matched[0]) && ends_sentence(rebuilt)) capitalize = true;
    last = end;
  }
  // Also runs after a failed search, so the text behind the last match is kept.
  append_piece(rebuilt, utf8_decode_lossy(utf8(input.tempSubStringBetween(last))), capitalize);
  return utf8_encode(rebuilt);
}

// Compiled once on first use and deliberately not freed, so the reference stays valid until the
// program ends.
const RegexPattern& whitespace_runs() {
  static const RegexPattern* p = compile("\\s{2,}").release();
  return *p;
}

}  // namespace

std::vector<std::string> builtin_filler_words(const std::optional<std::string>& language) {
  std::vector<std::string> words = {"uh", "uhm", "umm", "uhh", "uhhh", "ehh", "ehm", "ahm", "hmm", "hm", "mmm", "хм", "ммм"};
  if (!language) return words;
  auto primary = primary_subtag(*language);
  // "um" is an ordinary word in German, so it is removed only when the language is known to be
  // English.
  if (primary == "en") words.insert(words.end(), {"um", "ah", "eh"});
  if (primary == "de") words.insert(words.end(), {"äh", "ähm"});
  if (primary == "fr") words.insert(words.end(), {"euh"});
  return words;
}

std::string remove_filler_words(const std::string& text, const std::vector<std::string>& words) {
  std::string out = text;
  for (const auto& w : words) {
    // The word boundaries keep "uh" from matching inside "uhm", and one comma or full stop
    // directly after the filler goes with it. Escaping makes a user's special characters literal.
    auto pattern = compile("(?i)\\b" + escape_regex(w) + "\\b[,.]?");
    if (!pattern) continue;
    out = apply_filler_pattern(out, *pattern);
  }
  return out;
}

std::string collapse_stutters(const std::string& text) {
  auto tokens = split_whitespace(utf8_decode_lossy(text));
  if (tokens.empty()) return text;
  std::vector<std::u32string> lower;
  for (const auto& t : tokens) lower.push_back(full_lower(t));
  std::u32string out;
  size_t i = 0;
  while (i < tokens.size()) {
    size_t run = 1;
    bool alpha = !lower[i].empty() && std::all_of(lower[i].begin(), lower[i].end(), is_alphabetic);
    if (alpha)
      while (i + run < tokens.size() && lower[i + run] == lower[i]) ++run;
    if (!out.empty()) out.push_back(U' ');
    out += tokens[i];
    if (alpha && run >= 3)
      i += run;
    else
      ++i;
  }
  return utf8_encode(out);
}

std::string apply_word_replacements(const std::string& text, const std::vector<settings::WordReplacement>& replacements) {
  struct Entry {
    std::u32string from;
    std::string to;
  };
  std::vector<Entry> entries;
  for (const auto& r : replacements) {
    auto from = trim(utf8_decode_lossy(r.from));
    if (from.empty()) continue;
    entries.push_back({from, trim_utf8(r.to)});
  }
  // Longer phrases go first, so "new york" is replaced before an entry for "york" can break it up.
  // Equal lengths keep the user's order. Entries run one after another, so a later one also sees
  // text inserted by an earlier one.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.from.size() > b.from.size(); });

  auto word_char = [](char32_t c) { return is_alphanumeric(c) || c == U'_'; };
  UnicodeString current = UnicodeString::fromUTF8(text);
  for (const auto& e : entries) {
    std::string body;
    auto pieces = split_whitespace(e.from);
    for (size_t k = 0; k < pieces.size(); ++k) {
      // Any whitespace between the words matches, including several spaces or a line break.
      if (k) body += "\\s+";
      body += escape_regex(utf8_encode(pieces[k]));
    }
    // Boundaries apply only on a side where the phrase has a word character. After "c++", a \b
    // would demand a word character right behind the plus. Both prefixes form a group, so group 1
    // exists either way.
    std::string pattern = std::string("(?i)") + (word_char(e.from.front()) ? "(^|[^\\w])" : "(^|)") + body +
                          (word_char(e.from.back()) ? "\\b" : "");
    auto compiled = compile(pattern);
    if (!compiled) continue;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<RegexMatcher> m(compiled->matcher(current, status));
    if (U_FAILURE(status)) continue;
    UnicodeString rebuilt;
    UnicodeString to = UnicodeString::fromUTF8(e.to);
    int32_t last = 0;
    while (m->find(status) && U_SUCCESS(status)) {
      rebuilt.append(current.tempSubStringBetween(last, m->start(status)));
      // Group 1 is the character before the phrase, consumed by the match, and must be put back or
      // "a foo" would lose its space.
      rebuilt.append(m->group(1, status));
      // Appended literally, so a "$1" in the user's text has no special meaning.
      rebuilt.append(to);
      last = m->end(status);
    }
    rebuilt.append(current.tempSubStringBetween(last));
    // Assigned only after the last search, because the matcher reads current in place.
    current = rebuilt;
  }
  // Closes the gaps left by entries with an empty replacement; it runs even when nothing matched.
  return normalize_spacing(utf8(current));
}

std::string filter_transcription_text(std::string text, const settings::AppSettings& settings, bool skip_custom_words,
                                      const LanguageEvidence& evidence,
                                      const std::vector<std::string>& allowed_languages) {
  auto language = resolve_language(text, settings, evidence, allowed_languages);

  if (settings.chinese_script != settings::ChineseScript::AsTranscribed && language) {
    // Languages without a Chinese variant leave the text unconverted.
    if (auto variant = chinese_script::chinese_variant_for_language(*language))
      text = chinese_script::convert_chinese_script(text, *variant == chinese_script::ChineseVariant::Cantonese,
                                                    settings.chinese_script);
  }

  if (!skip_custom_words && !settings.custom_words.empty())
    text = apply_custom_words(text, settings.custom_words, settings.word_correction_threshold);

  if (settings.filler_word_removal_enabled) {
    auto words = settings.custom_filler_words ? *settings.custom_filler_words : builtin_filler_words(language);
    text = remove_filler_words(text, words);
  }

  text = collapse_stutters(text);

  {
    UErrorCode status = U_ZERO_ERROR;
    UnicodeString input = UnicodeString::fromUTF8(text);
    std::unique_ptr<RegexMatcher> m(whitespace_runs().matcher(input, status));
    // Text of nothing but whitespace comes through the stutter pass unchanged and becomes empty
    // here, which then skips the replacements.
    if (U_SUCCESS(status)) text = trim_utf8(utf8(m->replaceAll(UnicodeString(u" "), status)));
  }

  if (!text.empty() && !settings.word_replacements.empty())
    text = apply_word_replacements(text, settings.word_replacements);
  return text;
}

}  // namespace velto::text
