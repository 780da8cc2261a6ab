#pragma once
// The moonshine_streaming hyper-parameters as the file states them, read and checked at load.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::moonshine_streaming {

struct MoonshineStreamingHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  float frame_ms = 0.0f;
  int32_t frame_len = 0;
  std::vector<int32_t> sliding_windows;  // left, right per layer
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.8f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
  bool cap_streaming = true;
};

// Reads every key, then checks them in the published order; 0, or 4 after one error line.
transcribe_status read_hparams(const gguf_context* ctx, MoonshineStreamingHParams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const MoonshineStreamingHParams& hp);

// Encoder frames of n samples (a multiple of frame_len): two stride-2 halvings of n / frame_len.
int32_t encoder_frames(const MoonshineStreamingHParams& hp, int64_t n_samples);

// Tokens one decode may generate over T encoder frames: 6.5 per second of audio plus 24, capped
// at the position count.
int32_t generation_budget(const MoonshineStreamingHParams& hp, int32_t T);

}  // namespace transcribe::moonshine_streaming
