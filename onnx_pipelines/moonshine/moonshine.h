#pragma once
// Moonshine encoder-decoder pipeline: the encoder reads raw 16 kHz samples, and a merged decoder
// graph generates one token per step over a key/value cache, switching between its first-step
// and cached branches through a boolean input. Recordings of 0.1 s to 64 s are accepted.
// A model is used by one thread at a time; the caller serialises calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "onnx_pipelines/session/pipeline_error.h"

namespace Ort {
struct Session;
}

namespace orvane::onnx::moonshine::model {

// One row of the decoder geometry table.
struct MoonshineVariant {
  uint32_t layers;
  uint32_t head_width;
  uint32_t tokens_per_second;  // the token budget per second of audio
};

// The variant table; the loader always picks kLoadedVariant.
const MoonshineVariant& moonshine_variant(size_t index);
inline constexpr size_t kLoadedVariant = 7;
inline constexpr size_t kVariantCount = 9;

inline constexpr int64_t kStartId = 1;
inline constexpr int64_t kEndId = 2;

struct MoonshineOnnxModel {
  std::unique_ptr<Ort::Session> encoder;
  std::unique_ptr<Ort::Session> decoder;
  std::vector<std::string> encoder_inputs;  // declared names
  std::vector<std::string> decoder_inputs;
  std::unordered_map<int32_t, std::string> vocab;  // id -> token text
  std::unordered_set<int64_t> special_ids;
  size_t variant = kLoadedVariant;

  MoonshineOnnxModel();
  ~MoonshineOnnxModel();
  MoonshineOnnxModel(MoonshineOnnxModel&&) noexcept;
  MoonshineOnnxModel& operator=(MoonshineOnnxModel&&) noexcept;
};

// Opens "encoder_model.onnx", "decoder_model_merged.onnx" and "tokenizer.json"; a missing one is
// ModelNotFound with its path. Nothing is kept when it fails.
PipelineResult<MoonshineOnnxModel> load(const std::filesystem::path& folder);

// The ceiling of seconds × the variant's token rate, in 32-bit float.
size_t token_budget(const MoonshineOnnxModel& model, size_t samples);

// The generated ids, starting with the start id and without the end id. At most `max_tokens`
// steps run; a ninth equal id in a row stops generation (not a failure).
PipelineResult<std::vector<int64_t>> generate(MoonshineOnnxModel& model, const std::vector<float>& samples,
                                              size_t max_tokens);

// 16 kHz mono samples -> text, no segments.
PipelineResult<OnnxTranscription> transcribe(MoonshineOnnxModel& model, const std::vector<float>& samples);

// The text of generated ids: special and unknown ids skipped, "<0xHH>" pieces as raw bytes, "▁"
// as spaces, invalid UTF-8 replaced, one leading space dropped.
std::string ids_to_text(const MoonshineOnnxModel& model, const std::vector<int64_t>& ids);

}  // namespace orvane::onnx::moonshine::model
