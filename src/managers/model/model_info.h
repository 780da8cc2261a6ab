#pragma once
// The registry's record of one speech model and where it comes from.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto::models {

// Which engine runs a model. TranscribeCpp covers every GGUF or legacy whisper file of the native
// engine (the architecture is read from the file); the others are the in-process ONNX pipelines.
enum class EngineType { TranscribeCpp, Parakeet, Moonshine, MoonshineStreaming, SenseVoice, GigaAM, Canary, Cohere };

const char* engine_type_name(EngineType type);

struct UrlSource {
  std::string url;
  std::optional<std::string> sha256;  // lower-case hex of the downloaded bytes; absent skips the check
  bool operator==(const UrlSource&) const = default;
};

struct HuggingFaceSource {
  std::string repo_id;   // "owner/name"
  std::string revision;  // commit or branch
  bool operator==(const HuggingFaceSource&) const = default;
};

struct LocalSource {
  bool operator==(const LocalSource&) const = default;
};

using ModelSource = std::variant<UrlSource, HuggingFaceSource, LocalSource>;

inline const HuggingFaceSource* as_hugging_face(const ModelSource& s) { return std::get_if<HuggingFaceSource>(&s); }
inline const UrlSource* as_url(const ModelSource& s) { return std::get_if<UrlSource>(&s); }
inline bool is_local(const ModelSource& s) { return std::holds_alternative<LocalSource>(s); }

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;  // file or folder in the models folder; path inside the repository for a hub source
  ModelSource source = LocalSource{};
  uint64_t size_mb = 0;  // whole MiB, rounded down
  // The file's size in bytes where it is known (a catalogue file, a file on disk), else 0: what
  // sizes are shown from, since whole MiB make a 2.9 MB file "2.0 MB".
  uint64_t size_bytes = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  uint64_t partial_size = 0;  // bytes in "<filename>.partial"
  bool is_directory = false;
  EngineType engine_type = EngineType::TranscribeCpp;
  float accuracy_score = 0;
  float speed_score = 0;
  bool supports_translation = false;
  bool is_recommended = false;
  std::vector<std::string> supported_languages;
  bool supports_language_selection = false;
  bool is_custom = false;
  bool supports_streaming = false;
  bool supports_language_detection = false;

  ModelInfo clone() const { return *this; }
  bool operator==(const ModelInfo&) const = default;
};

// The front end's form: twenty-one keys in field order, the source externally tagged.
nlohmann::ordered_json to_json(const ModelInfo& info);
nlohmann::ordered_json to_json(const ModelSource& source);

// "zh-Hans" and "zh-Hant" become "zh"; later duplicates are dropped; first-occurrence order kept.
std::vector<std::string> normalize_language_codes(const std::vector<std::string>& codes);

// 'whisper-large_v3-q5_0' -> 'Whisper Large V3 Q5 0'.
std::string readable_stem(const std::string& stem);

}  // namespace velto::models
