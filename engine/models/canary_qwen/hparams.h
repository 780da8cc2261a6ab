#pragma once
// The canary_qwen hyper-parameters: the FastConformer encoder, the projection into the language
// model, the Qwen-style decoder and the log-mel front end, read from the model file and checked
// together at load; read-only afterwards.

#include <array>
#include <cstdint>
#include <string>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::canary_qwen {

struct Hparams {
  // Encoder.
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_conv_kernel = 0;           // depthwise kernel of the convolution module
  int32_t enc_subsampling_factor = 0;    // mel frames per encoder frame (8)
  int32_t enc_subsampling_channels = 0;  // channels of the subsampling convolutions
  int32_t enc_pos_emb_max_len = 0;       // kept; positions are computed for each input length
  // Perception.
  int32_t output_dim = 0;         // projection width; the decoder's hidden size when the file has none
  int32_t audio_locator_id = -1;  // the placeholder token of every audio position
  // Decoder.
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_max_position_embeddings = 0;  // the largest usable decoder context
  int32_t dec_vocab_size = 0;
  float dec_rms_norm_eps = 1e-6f;
  float dec_rope_theta = 1e6f;
  bool dec_tie_word_embeddings = true;  // read; the head is the token embedding either way
  // From the tokenizer after loading.
  int32_t n_tokens = 0;
  int32_t eos_id = -1;
  // Front end.
  int32_t sample_rate = 0;
  int32_t num_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode;
  std::string normalize;
};

// Reads every key in file order; the first missing or mistyped one fails with 4 after one error
// line (null context: 1).
transcribe_status read_hparams(const gguf_context* ctx, Hparams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const Hparams& hp);

// The consistency checks of a read record, in order; the first that fails logs one error line and
// gives 4.
transcribe_status check_hparams(const Hparams& hp);

// The longest audio the decoder context holds beside the prompt and output reserves (288
// positions), in milliseconds; 0 when the figures cannot give one.
uint64_t compute_max_audio_ms(const Hparams& hp);

}  // namespace transcribe::canary_qwen
