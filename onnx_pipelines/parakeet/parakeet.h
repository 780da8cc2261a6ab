#pragma once
// Parakeet transducer pipeline: a "nemo128" feature graph, an acoustic encoder and a
// combined prediction-and-joint graph, decoded greedily one encoder frame at a time.
// A model is used by one thread at a time; the caller serialises calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "onnx_pipelines/session/pipeline_error.h"

namespace Ort {
struct Session;
}

namespace orvane::onnx::parakeet {

// A declared graph input: what sizing the recurrent state needs.
struct DeclaredInput {
  std::string name;
  bool is_tensor = false;
  std::vector<int64_t> shape;  // -1 for symbolic dimensions
};

struct ParakeetOnnxModel {
  std::unique_ptr<Ort::Session> encoder;
  std::unique_ptr<Ort::Session> decoder_joint;
  std::unique_ptr<Ort::Session> preprocessor;
  std::vector<DeclaredInput> decoder_inputs;
  std::vector<std::string> decoder_outputs;  // declared output names, fetched once
  std::vector<std::string> vocab;  // id -> text, "▁" already replaced by a space
  size_t vocab_size = 0;
  int32_t blank_id = 0;

  ParakeetOnnxModel();
  ~ParakeetOnnxModel();
  ParakeetOnnxModel(ParakeetOnnxModel&&) noexcept;
  ParakeetOnnxModel& operator=(ParakeetOnnxModel&&) noexcept;
};

struct ParakeetResult {
  std::string text;
  std::vector<float> timestamps;    // seconds from the start of the row, one per token
  std::vector<std::string> tokens;  // emitted token texts, in order
};

// A batch of waveforms [batch, samples] (row-major) with each row's valid length.
struct Waveforms {
  size_t batch = 0;
  size_t samples = 0;
  std::vector<float> data;
  std::vector<int64_t> lengths;
};

// Opens "encoder-model" and "decoder_joint-model" (int8 preferred), "nemo128.onnx" and
// "vocab.txt" from the folder. Nothing is kept when it fails.
PipelineResult<ParakeetOnnxModel> load(const std::filesystem::path& folder);

// One result per row, in row order. The model is unchanged by a failed call.
PipelineResult<std::vector<ParakeetResult>> transcribe_batch(ParakeetOnnxModel& model, const Waveforms& waveforms);

// 16 kHz mono samples of any length -> text and segments (always present, maybe empty).
PipelineResult<OnnxTranscription> transcribe(ParakeetOnnxModel& model, const std::vector<float>& samples);

}  // namespace orvane::onnx::parakeet
