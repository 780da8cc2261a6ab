#pragma once
// SenseVoice CTC pipeline, with its FunASR Nano variant (recognised from the graph's "comment"
// metadata): Kaldi-style filter bank, low-frame-rate stacking and normalisation in, per-frame
// token scores out. A normal graph also takes a language id and a text-normalisation id, and
// its first four decoded tokens are tags, not text.
// A model is used by one thread at a time; the caller serialises calls.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "onnx_pipelines/decode/tokens.h"
#include "onnx_pipelines/features/mel.h"
#include "onnx_pipelines/session/pipeline_error.h"

namespace Ort {
struct Session;
}

namespace orvane::onnx::sense_voice {

// The family's filter bank: Kaldi-style, 80 bands, window 400, hop 160, pre-emphasis 0.97,
// f_min 20 Hz, hamming, snipped edges; `samples_normalized` comes from the model.
features::mel::MelConfig mel_config(bool samples_normalized);

struct SenseVoiceOnnxModel {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> session_input_names;  // declared order; inputs are bound by position
  int32_t vocab_size = 0;
  int32_t blank_id = 0;
  int32_t lfr_window_size = 7;   // m: frames stacked into one row
  int32_t lfr_window_shift = 6;  // s: frames between stacked rows (s × 10 ms per output frame)
  bool normalize_samples = false;  // true: samples are fed as they are; false: scaled by 32768
  bool is_nano = false;
  int32_t with_itn = 14;
  int32_t without_itn = 15;
  std::map<std::string, int32_t> languages;  // empty for Nano
  std::vector<float> neg_mean;    // empty, or at least m × 80 values
  std::vector<float> inv_stddev;  // likewise
  decode::tokens::TokenMap tokens;

  SenseVoiceOnnxModel();
  ~SenseVoiceOnnxModel();
  SenseVoiceOnnxModel(SenseVoiceOnnxModel&&) noexcept;
  SenseVoiceOnnxModel& operator=(SenseVoiceOnnxModel&&) noexcept;
};

// Opens "model" (int8 preferred) and "tokens.txt" from the folder and reads the graph's
// metadata. Normalisation lists shorter than a stacked row are refused (Config). Nothing is
// kept when it fails.
PipelineResult<SenseVoiceOnnxModel> load(const std::filesystem::path& folder);

// 16 kHz mono samples -> text and one segment per text token (absent when there is none).
// `language` "" asks for id 0; another text must be in the model's table ("Unknown language").
// Nano models ignore the language and the flag. The model stays usable after a failed call.
PipelineResult<OnnxTranscription> transcribe(SenseVoiceOnnxModel& model, const std::vector<float>& samples,
                                             const std::string& language, bool use_itn);

}  // namespace orvane::onnx::sense_voice
