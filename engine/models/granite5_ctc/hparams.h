#pragma once
// The granite5_ctc hyper-parameters: one field per model-file key, read and checked at load.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::granite5_ctc {

struct Granite5CtcHParams {
  std::string variant;
  int32_t n_layers = 0, hidden = 0, n_heads = 0, head_dim = 0, intermediate = 0, input_dim = 0, output_dim = 0,
          conv_kernel_size = 0, conv_expansion = 0, context_size = 0, max_pos_emb = 0, self_cond_layer = 0;
  std::vector<int32_t> subsample_layers;  // sorted ascending
  int32_t blank_id = 0;
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  float dither = 0.0f;
  bool deltas = true;
  int32_t delta_win_length = 0;
  float logmel_floor_db = 0.0f;
  int32_t stack_factor = 0;

  // Channels of the convolution module.
  int64_t conv_channels() const { return static_cast<int64_t>(hidden) * conv_expansion; }
  bool subsamples_at(int32_t block) const;
};

// Reads every key in table order, then checks the supported front end and the encoder's
// geometry. 0, or 4 after one error line.
transcribe_status read_hparams(const gguf_context* ctx, Granite5CtcHParams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 1> part_counts(const Granite5CtcHParams& hp);

}  // namespace transcribe::granite5_ctc
