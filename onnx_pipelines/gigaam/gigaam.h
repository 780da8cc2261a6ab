#pragma once
// GigaAM CTC pipeline: a 64-band log-mel spectrogram in, per-frame token scores out, decoded
// greedily with a SentencePiece-style vocabulary. Text only, no segments.
// A model is used by one thread at a time; the caller serialises calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "onnx_pipelines/features/mel.h"
#include "onnx_pipelines/session/pipeline_error.h"

namespace Ort {
struct Session;
}

namespace orvane::onnx::gigaam {

// The family's fixed front end: plain framing, 64 bands, 320-sample hann window, 160 hop, 0 to
// 8000 Hz.
features::mel::MelConfig mel_config();

struct GigaAmOnnxModel {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> vocab;  // id -> text, "▁" already replaced by a space
  // The id of "<blk>"; without one, the vocabulary length, an id no entry has.
  int32_t blank_id = 0;
  features::mel::MelConfig mel = mel_config();

  GigaAmOnnxModel();
  ~GigaAmOnnxModel();
  GigaAmOnnxModel(GigaAmOnnxModel&&) noexcept;
  GigaAmOnnxModel& operator=(GigaAmOnnxModel&&) noexcept;
};

// Opens "model" (int8 preferred) and "vocab.txt" from the folder; a missing file is
// ModelNotFound with its path. Nothing is kept when it fails.
PipelineResult<GigaAmOnnxModel> load(const std::filesystem::path& folder);

// 16 kHz mono samples -> text; fewer than one window (320 samples) gives an empty text without
// running the graph. The model stays usable after a failed call.
PipelineResult<OnnxTranscription> transcribe(GigaAmOnnxModel& model, const std::vector<float>& samples);

}  // namespace orvane::onnx::gigaam
