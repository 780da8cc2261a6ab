#pragma once
// The moonshine hyper-parameters as the file states them, read and checked at load.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::moonshine {

struct MoonshineHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::vector<int32_t> stem_channels;
  std::vector<int32_t> stem_kernel_sizes;
  std::vector<int32_t> stem_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

// Reads every key, then checks them in the published order; 0, or 4 after one error line.
transcribe_status read_hparams(const gguf_context* ctx, MoonshineHParams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const MoonshineHParams& hp);

// The family's typed readers, shared with the streaming sibling; `label` begins each message.
// Optional integer: UINT32 or INT32; absent gives the default, another type is refused (4).
transcribe_status read_optional_int(const gguf_context* ctx, const char* label, const char* key, int32_t def,
                                    int32_t* out);
transcribe_status read_optional_float(const gguf_context* ctx, const char* label, const char* key, float def,
                                      float* out);
// A required array of u32/i32 values.
transcribe_status read_int_array(const gguf_context* ctx, const char* label, const char* key,
                                 std::vector<int32_t>* out);

// Rotated width of a head: hd × factor, rounded down to an even count.
int32_t rotary_dims(int32_t head_dim, float partial_rotary_factor);

// Head width used inside attention: hd rounded up to a multiple of m (unchanged for m ≤ 1).
int32_t padded_head_dim(int32_t head_dim, int32_t multiple);

// Encoder frames of n samples through the stem; 0 when a step has fewer inputs than its kernel.
int32_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples);

}  // namespace transcribe::moonshine
