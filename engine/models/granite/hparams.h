#pragma once
// The granite hyper-parameters: the conformer encoder, the Q-Former projector, the Granite
// decoder with its four multipliers, the audio ids and the log-mel front end, read from the
// model file and checked together. The encoder and decoder shapes are records of their own,
// shared with granite_nar, which builds the same encoder blocks and decoder layers.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"
#include "engine/models/granite/names.h"

namespace transcribe::granite {

struct EncoderShape {
  int32_t n_layers = 0;
  int32_t hidden = 0;
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t input_dim = 0;
  int32_t output_dim = 0;
  int32_t feedforward_mult = 0;
  int32_t conv_kernel_size = 0;
  int32_t conv_expansion = 0;
  int32_t max_pos_emb = 0;
  int32_t context_size = 0;

  int64_t ffn_dim() const { return int64_t{hidden} * feedforward_mult; }
  int64_t conv_channels() const { return int64_t{hidden} * conv_expansion; }
};

struct DecoderShape {
  int32_t n_layers = 0;
  int32_t hidden_size = 0;
  int32_t intermediate_size = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  std::string hidden_act;
  float rms_norm_eps = 1e-6f;
  float rope_theta = 10000.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  float embedding_multiplier = 1.0f;
  float logits_scaling = 1.0f;
  float attention_multiplier = 1.0f;
  float residual_multiplier = 1.0f;
};

struct FrontendSettings {
  std::string type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode = "reflect";
  bool center = true;
  std::string mel_norm = "htk";
};

struct GraniteHParams {
  std::string variant;
  EncoderShape enc;
  std::vector<int32_t> cat_hidden_layers;
  int32_t prj_n_layers = 0;
  int32_t prj_hidden = 0;
  int32_t prj_intermediate = 0;
  int32_t prj_n_heads = 0;
  int32_t prj_encoder_hidden_size = 0;
  int32_t prj_cross_attn_frequency = 0;
  std::string prj_hidden_act;
  float prj_layer_norm_eps = 1e-12f;
  int32_t prj_max_pos_emb = 0;
  std::string prj_position_embedding_type;
  DecoderShape dec;
  int32_t audio_token_id = 0;
  int32_t downsample_rate = 0;
  int32_t window_size = 0;
  // Copied in from the tokenizer at load.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t pad_id = -1;
  int32_t n_vocab = 0;
  FrontendSettings fe;

  // Audio tokens per projector window (0 without a downsample rate).
  int32_t queries_per_window() const { return downsample_rate > 0 ? window_size / downsample_rate : 0; }
};

// Reads every key of the file in table order; the first missing or mistyped one fails with 4.
transcribe_status read_hparams(const gguf_context* ctx, GraniteHParams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 3> part_counts(const GraniteHParams& hp);

// The load's consistency checks in order, 4 after one error line on the first that fails.
transcribe_status check_hparams(const GraniteHParams& hp);

// The checks both granite families apply to their encoder (sizes positive, heads × head size =
// width, context within the position table), to its input (two stacked mel frames a row) and
// to the decoder (sizes positive, whole key/value groups, heads × head size = width); `label`
// prefixes the messages, which name the family's key (`keys`) of a size that is not positive.
transcribe_status check_encoder_shape(const EncoderShape& e, const names::EncoderShapeKeys& keys, const char* label);
transcribe_status check_input_width(const EncoderShape& e, int32_t num_mels, const char* label);
transcribe_status check_decoder_shape(const DecoderShape& d, const names::DecoderShapeKeys& keys, const char* label);

// Audio milliseconds the decoder context holds after `reserve` positions, for windows of
// `window` stacked frames giving window / rate tokens each (0 when the geometry gives none).
uint64_t max_audio_ms(int32_t window, int32_t rate, int32_t hop_length, int32_t sample_rate, int32_t max_positions,
                      int32_t reserve);
// Milliseconds of audio per audio token (0 when the geometry gives none).
double ms_per_audio_token(int32_t window, int32_t rate, int32_t hop_length, int32_t sample_rate);

}  // namespace transcribe::granite
