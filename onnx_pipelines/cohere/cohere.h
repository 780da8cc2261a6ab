#pragma once
// Cohere speech pipeline: an encoder that reads raw samples and returns every decoder layer's
// cross-attention keys and values, and a decoder step over a fixed-size self-attention cache
// addressed by a position offset. A nine-token prompt selects the language; this model form
// cannot translate. A model is used by one thread at a time; the caller serialises calls.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "onnx_pipelines/session/pipeline_error.h"

namespace Ort {
struct Session;
}

namespace orvane::onnx::cohere {

// Layers, batch, heads, positions, width of each self cache.
inline constexpr std::array<int64_t, 5> kSelfCacheShape{8, 1, 8, 1024, 128};
inline constexpr size_t kCohereMaxPositions = 1024;
inline constexpr size_t kCohereMaxNewTokens = 512;
inline constexpr int64_t kFallbackEndId = 3;

// The decoder's input name for each role.
struct CohereDecoderNames {
  std::string tokens;
  std::string self_keys;
  std::string self_values;
  std::string cross_keys;
  std::string cross_values;
  std::string offset;
};

// The decoder's self caches, kept for the model's life so that no step allocates, fills, frees
// or copies one: the first step reads a shared read-only block of zeros, and the steps then
// write their caches into two buffer pairs in turn, each step reading the pair the step before
// wrote.
struct CohereDecoderState;

struct CohereOnnxModel {
  std::unique_ptr<Ort::Session> encoder;
  std::string audio_input;  // the encoder's first declared input, else "audio"
  std::unique_ptr<Ort::Session> decoder;
  std::vector<std::string> decoder_inputs;
  CohereDecoderNames names;
  std::vector<std::string> vocab;  // "▁" already a space
  std::unordered_map<std::string, int64_t> index;
  int64_t end_id = kFallbackEndId;  // "<|endoftext|>", else 3
  std::unique_ptr<CohereDecoderState> state;  // made at the first transcription

  CohereOnnxModel();
  ~CohereOnnxModel();
  CohereOnnxModel(CohereOnnxModel&&) noexcept;
  CohereOnnxModel& operator=(CohereOnnxModel&&) noexcept;
};

struct CohereOptions {
  std::optional<std::string> language;
  bool translate = false;  // not supported by this model form: ignored with a warning
};

// Finds the encoder, decoder and vocabulary in the folder or its "onnx" subfolder; a missing
// one is ModelNotFound naming its int4 (or "tokens.txt") default. Nothing is kept on failure.
PipelineResult<CohereOnnxModel> load(const std::filesystem::path& folder);

// Each role's preferred name, else the first alternative the decoder declares, else preferred.
CohereDecoderNames decoder_names(const std::vector<std::string>& declared);

// "auto" or none -> "en", "zh-Hans"/"zh-Hant" -> "zh"; a language without its token -> "en".
std::string prompt_language(const std::optional<std::string>& language,
                            const std::unordered_map<std::string, int64_t>& index);

// The prompt ids; texts missing from the vocabulary are skipped with a warning.
std::vector<int64_t> build_prompt(const CohereOnnxModel& model, const std::string& language);

// 1024 minus the prompt length (0 past it), at most 512.
size_t token_budget(size_t prompt_length);

// The generated ids (without the prompt and the end id).
PipelineResult<std::vector<int64_t>> generate(CohereOnnxModel& model, const std::vector<float>& samples,
                                              const CohereOptions& options);

// 16 kHz mono samples -> text, no segments.
PipelineResult<OnnxTranscription> transcribe(CohereOnnxModel& model, const std::vector<float>& samples,
                                             const CohereOptions& options);

}  // namespace orvane::onnx::cohere
