#pragma once
// Canary encoder-decoder pipeline: a feature preprocessor ("nemo128.onnx"), an acoustic encoder
// and an autoregressive decoder that carries its state in one memory tensor. A nine-token
// prompt names the source and target languages, so the same model transcribes or translates
// into English. A model is used by one thread at a time; the caller serialises calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "onnx_pipelines/session/pipeline_error.h"

namespace Ort {
struct Session;
}

namespace orvane::onnx::canary {

struct CanaryVocabulary {
  std::unordered_map<int64_t, std::string> by_id;
  std::unordered_map<std::string, int64_t> by_text;
  size_t entries = 0;  // distinct ids
  int64_t end_id = 0;  // "<|endoftext|>"
};

enum class CanaryVariant { Flash, V2 };

// V2 from 10,000 entries on.
CanaryVariant variant_for(size_t entries);
const char* variant_name(CanaryVariant variant);

// Lines "text id", split at the last space, trimmed, empty ones skipped (line numbers from 1).
// Config errors for a line without a space, an id that is not a decimal integer and a
// vocabulary without "<|endoftext|>".
PipelineResult<CanaryVocabulary> parse_canary_vocab(std::string_view text);

struct CanaryOptions {
  std::optional<std::string> language;  // none: English
  bool translate = false;               // into English
};

struct CanaryOnnxModel {
  std::unique_ptr<Ort::Session> preprocessor;
  std::unique_ptr<Ort::Session> encoder;
  std::unique_ptr<Ort::Session> decoder;
  CanaryVocabulary vocab;
  CanaryVariant variant = CanaryVariant::Flash;

  CanaryOnnxModel();
  ~CanaryOnnxModel();
  CanaryOnnxModel(CanaryOnnxModel&&) noexcept;
  CanaryOnnxModel& operator=(CanaryOnnxModel&&) noexcept;
};

// Opens "nemo128.onnx", the int8 (else plain) "encoder-model" and "decoder-model", and
// "vocab.txt". Nothing is kept when it fails.
PipelineResult<CanaryOnnxModel> load(const std::filesystem::path& folder);

// The nine prompt ids; a Config error names the first prompt text the vocabulary lacks.
PipelineResult<std::vector<int64_t>> build_prompt(const CanaryVocabulary& vocab, CanaryVariant variant,
                                                  const CanaryOptions& options);

// The prompt followed by the generated ids (the end id not included).
PipelineResult<std::vector<int64_t>> generate(CanaryOnnxModel& model, const std::vector<float>& samples,
                                              const CanaryOptions& options);

// The texts of the ids, skipping unknown ids and "<|...|>" tokens, "▁" as spaces, trimmed.
std::string ids_to_text(const CanaryVocabulary& vocab, const std::vector<int64_t>& ids);

// 16 kHz mono samples -> text, no segments.
PipelineResult<OnnxTranscription> transcribe(CanaryOnnxModel& model, const std::vector<float>& samples,
                                             const CanaryOptions& options);

inline constexpr size_t kCanaryMaxPositions = 1024;

}  // namespace orvane::onnx::canary
