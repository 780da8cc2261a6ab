#pragma once
// The voxtral_realtime hyper-parameters: the causal audio encoder, the stacking projector, the
// delay-conditioned decoder, its time embedding and the log-mel front end, read from the model
// file in one fixed order and checked together.

#include <array>
#include <cstdint>
#include <string>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::voxtral_realtime {

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_max_position_embeddings = 0;  // only the encoder's rotary context length
  int32_t enc_sliding_window = 0;
  float enc_rope_theta = 0;
  float enc_rms_norm_eps = 0;
  std::string enc_hidden_act;
  int32_t downsample_factor = 0;
  int32_t proj_input_dim = 0;
  std::string proj_hidden_act;
  int32_t audio_length_per_tok = 0;  // mel frames per audio token
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0;
  float dec_rope_theta = 0;
  int32_t dec_sliding_window = 0;
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = true;
  int32_t dec_vocab_size = 0;
  int32_t default_num_delay_tokens = 0;
  float time_embed_theta = 0;  // read, not used
  int32_t time_embed_dim = 0;
  int32_t ada_hidden = 0;
  int32_t streaming_pad_token_id = 32;
  // Front end.
  std::string fe_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float global_log_mel_max = 0;
  float dither = 0;  // read, not used
  float pre_emphasis = 0;
  float f_min = 0;
  float f_max = 0;
  std::string pad_mode = "reflect";
  bool center = true;              // read, not used
  std::string mel_norm = "slaney";  // read, not used
  // From the tokenizer (set by the load).
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t n_tokens = 0;
};

// Reads every key in table order, then checks them together: the first missing, mistyped or
// inconsistent one fails with 4 after one error line (null arguments: 1).
transcribe_status read_hparams(const gguf_context* ctx, Hparams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const Hparams& hp);

// Samples per audio token: hop_length × audio_length_per_tok.
int64_t samples_per_token(const Hparams& hp);

}  // namespace transcribe::voxtral_realtime
