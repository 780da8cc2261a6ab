#pragma once
// The medasr hyper-parameters: one field per model-file key, read and checked at load.

#include <array>
#include <cstdint>
#include <string>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::medasr {

struct MedAsrHParams {
  int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
  std::string hidden_act;
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 0.0f, conv_residual_w1 = 0.0f, ff_residual_w0 = 0.0f, ff_residual_w1 = 0.0f,
        layer_norm_eps = 0.0f;
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0.0f, rope_theta = 0.0f;
  std::string rope_type;
  int32_t num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
  int32_t vocab_size = 0, blank_id = 0;
  std::string frontend_type;
  int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  float log_clamp_min = 0.0f, mel_lower_hz = 0.0f, mel_upper_hz = 0.0f;
};

// Reads every key in table order and checks the encoder's supported shapes. 0, or 4 after one
// error line.
transcribe_status read_hparams(const gguf_context* ctx, MedAsrHParams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 1> part_counts(const MedAsrHParams& hp);

// Frames after one unpadded subsampling convolution; 0 when t is shorter than its kernel.
int32_t subsampled_length(const MedAsrHParams& hp, int32_t t);
// Encoder frames of a clip of `mel_frames` frames: two subsampling convolutions.
inline int32_t encoder_length(const MedAsrHParams& hp, int32_t mel_frames) {
  return subsampled_length(hp, subsampled_length(hp, mel_frames));
}
// Duration of one encoder frame in ms (0 when the front end's sizes say nothing).
int64_t encoder_frame_ms(const MedAsrHParams& hp);
// The trained rotary range as audio length in ms; 0 for no limit.
int64_t compute_max_audio_ms(const MedAsrHParams& hp);

}  // namespace transcribe::medasr
