#pragma once
// The funasr_nano hyper-parameters: the encoder, adaptor, decoder and front-end keys of a model
// file, read and checked once at load.

#include <array>
#include <cstdint>
#include <string>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

struct gguf_context;

namespace transcribe::funasr_nano {

// Flat and copyable; the values marked "read only" are checked for their type but drive nothing.
struct Hparams {
  // SAN-M encoder.
  int32_t enc_n_blocks = 0;    // the first layer and n_blocks - 1 main layers
  int32_t enc_tp_blocks = 0;   // second-stack layers
  int32_t enc_d_model = 0;
  int32_t enc_d_input = 0;     // num_mels x lfr_m stacked features
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_kernel_size = 0;  // FSMN taps, odd
  int32_t enc_sanm_shift = 0;   // read only
  std::string enc_attention_type;
  bool enc_normalize_before = true;  // read only
  // Adaptor.
  int32_t adaptor_n_blocks = 0;
  int32_t adaptor_encoder_dim = 0;  // must equal enc_d_model
  int32_t adaptor_llm_dim = 0;      // n_heads x d_head, the decoder's width
  int32_t adaptor_pre_ffn_dim = 0;
  int32_t adaptor_block_ffn_dim = 0;
  int32_t adaptor_n_heads = 0;
  int32_t adaptor_d_head = 0;
  float adaptor_layer_norm_eps = 1e-5f;
  std::string adaptor_activation;
  int32_t adaptor_downsample_rate = 0;  // read only
  bool adaptor_use_low_frame_rate = true;  // eight encoder frames per audio token
  // Causal decoder.
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_vocab_size = 0;
  int32_t dec_max_position_embeddings = 0;
  float dec_rms_norm_eps = 1e-6f;
  float dec_rope_theta = 10000.0f;
  bool dec_tie_word_embeddings = true;
  std::string dec_activation;
  // Kaldi filter-bank front end.
  std::string fe_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;  // read only
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  std::string fbank_style;
  float dither = 0.0f;  // read only
  bool upscale_samples = true;
  bool snip_edges = true;  // read only
  int32_t lfr_m = 0;
  int32_t lfr_n = 0;
  bool apply_cmvn = false;
  // Copied from the tokenizer at load.
  int32_t bos_id = -1;
  int32_t eos_id = -1;  // the decoder's stop token
  int32_t n_tokens = 0;
};

// Reads and validates every key (4 after one error line; a null context: 1).
transcribe_status read_hparams(const gguf_context* ctx, Hparams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 4> part_counts(const Hparams& hp);

// The longest audio the decoder context holds once the prompt's 48 and the output's 256
// positions are set aside, in milliseconds; 0 when the sizes do not allow one.
uint64_t max_audio_ms(const Hparams& hp);

// Encoder frames per audio token: 8 with low-frame-rate stacking, else 1.
int32_t frames_per_token(const Hparams& hp);

// Audio tokens for T encoder frames: ceil(T / 8) with low-frame-rate stacking, else T. Only that
// many adaptor rows reach the decoder, though nothing between the encoder and the decoder
// downsamples by eight; the context budget counts audio tokens the same way.
int32_t audio_token_count(const Hparams& hp, int32_t n_frames);

}  // namespace transcribe::funasr_nano
