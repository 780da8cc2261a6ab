#pragma once
// What the transcription manager needs from its neighbours, as narrow interfaces: the model
// catalogue (records, file resolution, capability recording), the in-process ONNX families and
// the transcript filter. The application wires the real modules in; tests use doubles.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "managers/transcription/language.h"
#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::transcription {

enum class EngineType : uint8_t { TranscribeCpp, Parakeet, Moonshine, MoonshineStreaming, SenseVoice, GigaAM, Canary, Cohere };

// The fields of a catalogue record that dictation reads.
struct ModelRecord {
  std::string id;
  std::string name;
  EngineType engine_type = EngineType::TranscribeCpp;
  bool is_downloaded = false;
  bool is_downloading = false;
  bool supports_streaming = false;
  bool supports_language_detection = false;
  std::vector<std::string> supported_languages;
};

class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  virtual std::optional<ModelRecord> get_model_info(const std::string& id) = 0;
  // The model's complete file or folder, or the reason it cannot be used ("Model not found: {}",
  // "Model not available: {}", "Model is currently downloading: {}", "Model file is incomplete:
  // {}", ...).
  virtual Result<std::filesystem::path> get_model_path(const std::string& id) = 0;
  virtual void record_engine_capabilities(const std::string& id, bool streaming, bool translate,
                                          bool language_detect, const std::vector<std::string>& languages) = 0;
};

// What one in-process run is asked for; each family uses what applies to it.
struct InProcessRequest {
  std::optional<std::string> language;
  bool translate = false;
};

// A loaded in-process (ONNX) model. The manager never runs one engine twice at once: concurrent
// callers wait for each other instead of failing.
class InProcessEngine {
 public:
  virtual ~InProcessEngine() = default;
  virtual EngineType family() const = 0;
  // The text, or the pipeline's error text.
  virtual Result<std::string> run(std::span<const float> samples, const InProcessRequest& request) = 0;
};

// Builds a family's model from its folder; the error is the full load failure text
// ("Failed to load parakeet model {}: {}").
using EngineBuilder =
    std::function<Result<std::shared_ptr<InProcessEngine>>(const std::string& model_id, EngineType, const std::filesystem::path&)>;

// The transcript filter (artefacts, Chinese script, custom words, replacements, filler words).
using TextFilter = std::function<std::string(const std::string& raw, const settings::AppSettings&,
                                             bool skip_custom_words, const LanguageEvidence&,
                                             const std::vector<std::string>& model_languages)>;

}  // namespace velto::transcription
