/*
 * Runs CLD2 over the text and returns the best-ranked of its three guesses that has a two-letter
 * code and is allowed. The allowed tags are first reduced to lower-case primary subtags, the same
 * form the guesses take, so the two can be compared directly.
 */
#include "audio_toolkit/text/language_detect.h"

#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <set>

namespace velto::text {
namespace {

// CLD2's code for a language, cut to its primary subtag ("zh-Hant" -> "zh"); only two-letter
// ISO 639-1 codes count.
std::optional<std::string> iso_code(CLD2::Language lang) {
  if (lang == CLD2::UNKNOWN_LANGUAGE || lang == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
  const char* code = CLD2::LanguageCode(lang);
  if (code == nullptr) return std::nullopt;
  auto primary = primary_subtag(code);
  if (primary.size() != 2 || primary == "un") return std::nullopt;
  return primary;
}

}  // namespace

std::string primary_subtag(std::string_view code) { return std::string(code.substr(0, code.find_first_of("-_"))); }

std::optional<std::string> detect_language(std::string_view text, const std::vector<std::string>& allowed) {
  std::set<std::string> allowed_codes;
  for (const auto& a : allowed) {
    auto p = primary_subtag(a);
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (CLD2::GetLanguageFromName(p.c_str()) != CLD2::UNKNOWN_LANGUAGE) allowed_codes.insert(p);
  }
  // Without this return, a list of only unrecognised tags would look like an empty one below and
  // allow any language.
  if (!allowed.empty() && allowed_codes.empty()) return std::nullopt;

  CLD2::Language top3[3];
  int percent3[3];
  int text_bytes = 0;
  bool reliable = false;
  CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, top3, percent3, &text_bytes,
                                 &reliable);
  // A lower guess can win: with only "de" allowed, a ranking of English then German gives "de".
  // Slots without a usable code are passed over.
  for (auto lang : top3) {
    auto code = iso_code(lang);
    if (!code) continue;
    if (allowed_codes.empty() || allowed_codes.count(*code)) return code;
  }
  return std::nullopt;
}

}  // namespace velto::text
