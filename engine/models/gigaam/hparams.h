#pragma once
// The gigaam hyper-parameters: one field per model-file key, read and checked at load.

#include <array>
#include <cstdint>
#include <string>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::gigaam {

struct GigaamHParams {
  bool head_is_ctc = false;
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;  // read only: the encoder always subsamples by 4
  int32_t subs_kernel_size = 0;
  int32_t pos_emb_max_len = 0;
  int32_t feat_in = 0;
  std::string self_attention_model;
  std::string conv_norm_type;
  // RNN-T head.
  int32_t pred_hidden = 0;
  int32_t pred_n_layers = 0;
  int32_t pred_vocab = 0;
  int32_t joint_hidden = 0;
  int32_t joint_n_classes = 0;
  std::string joint_activation;
  // CTC head.
  int32_t head_feat_in = 0;
  int32_t head_n_classes = 0;
  // Front end.
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window, normalize, mel_norm;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  bool center = false;
  float log_clamp_min = 1e-9f, log_clamp_max = 1e9f;

  // The head's class count; the last class is the blank.
  int32_t n_classes() const { return head_is_ctc ? head_n_classes : joint_n_classes; }
};

// Reads every key in file order and checks what the graphs and decoders rely on. 0, or 4 after
// one error line.
transcribe_status read_hparams(const gguf_context* ctx, GigaamHParams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const GigaamHParams& hp);

}  // namespace transcribe::gigaam
