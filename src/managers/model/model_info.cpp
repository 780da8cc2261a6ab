/*
 * Turns model records into the JSON that the front end reads, and tidies language codes and file
 * stems for display. The record's to_json walks the fields in order and calls the source overload,
 * engine_type_name and score for the values that need converting. The two text helpers stand
 * apart: they take plain strings, keep no state and return new values.
 */
#include "managers/model/model_info.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace velto::models {

// The names go out as the "engine_type" value in the JSON, so changing one changes what readers of
// that key see. There is no default case; a value without a case falls through to "TranscribeCpp".
const char* engine_type_name(EngineType type) {
  switch (type) {
    case EngineType::TranscribeCpp: return "TranscribeCpp";
    case EngineType::Parakeet: return "Parakeet";
    case EngineType::Moonshine: return "Moonshine";
    case EngineType::MoonshineStreaming: return "MoonshineStreaming";
    case EngineType::SenseVoice: return "SenseVoice";
    case EngineType::GigaAM: return "GigaAM";
    case EngineType::Canary: return "Canary";
    case EngineType::Cohere: return "Cohere";
  }
  return "TranscribeCpp";
}

nlohmann::ordered_json to_json(const ModelSource& source) {
  if (const auto* url = as_url(source)) {
    nlohmann::ordered_json inner;
    inner["url"] = url->url;
    // A missing hash is written as an explicit null, so both keys are present whatever the source
    // holds.
    inner["sha256"] = url->sha256 ? nlohmann::ordered_json(*url->sha256) : nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json{{"Url", inner}};
  }
  if (const auto* hf = as_hugging_face(source)) {
    nlohmann::ordered_json inner;
    inner["repo_id"] = hf->repo_id;
    inner["revision"] = hf->revision;
    return nlohmann::ordered_json{{"HuggingFace", inner}};
  }
  // A local source has no data, so it is a bare string and not an object; a reader has to accept
  // both shapes.
  return "Local";
}

namespace {

// A 32-bit score as the shortest decimal that reads back to it (0.6, not 0.6000000238418579).
double score(float f) { return std::stod(fmt::format("{}", f)); }

}  // namespace

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["filename"] = m.filename;
  j["source"] = to_json(m.source);
  j["size_mb"] = m.size_mb;
  j["size_bytes"] = m.size_bytes;
  j["is_downloaded"] = m.is_downloaded;
  j["is_downloading"] = m.is_downloading;
  j["partial_size"] = m.partial_size;
  j["is_directory"] = m.is_directory;
  j["engine_type"] = engine_type_name(m.engine_type);
  j["accuracy_score"] = score(m.accuracy_score);
  j["speed_score"] = score(m.speed_score);
  j["supports_translation"] = m.supports_translation;
  j["is_recommended"] = m.is_recommended;
  j["supported_languages"] = m.supported_languages;
  j["supports_language_selection"] = m.supports_language_selection;
  j["is_custom"] = m.is_custom;
  j["supports_streaming"] = m.supports_streaming;
  j["supports_language_detection"] = m.supports_language_detection;
  return j;
}

std::vector<std::string> normalize_language_codes(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (std::string code : codes) {
    // Folding comes before the duplicate check, so "zh-Hant" after "zh" is seen as a repeat and
    // dropped.
    if (code == "zh-Hans" || code == "zh-Hant") code = "zh";
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
  }
  return out;
}

// Only the first character of a word changes, so "TDT" keeps its capitals. Runs of separators
// collapse because flush ignores an empty word.
std::string readable_stem(const std::string& stem) {
  std::string replaced = stem;
  // Working on bytes before decoding is fine here: in UTF-8 these ASCII values never occur inside
  // a longer character.
  std::replace(replaced.begin(), replaced.end(), '-', ' ');
  std::replace(replaced.begin(), replaced.end(), '_', ' ');
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(replaced);
  std::string out;
  icu::UnicodeString word;
  auto flush = [&] {
    if (word.isEmpty()) return;
    // Full upper-case mapping of the first character only ("ß" becomes "SS").
    int32_t first_len = U16_LENGTH(word.char32At(0));
    icu::UnicodeString head(word, 0, first_len);
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "i" into a dotted capital.
    head.toUpper(icu::Locale::getRoot());
    icu::UnicodeString rest(word, first_len);
    std::string piece;
    (head + rest).toUTF8String(piece);
    if (!out.empty()) out += ' ';
    out += piece;
    word.remove();
  };
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    if (u_isUWhiteSpace(c)) {
      flush();
    } else {
      word.append(c);
    }
    // A character outside the basic plane takes two UTF-16 units, so the step is 1 or 2.
    i += U16_LENGTH(c);
  }
  // The last word has no white space after it to trigger the flush.
  flush();
  return out;
}

}  // namespace velto::models
