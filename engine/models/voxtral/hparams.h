#pragma once
// The voxtral hyper-parameters: the "stt.voxtral.*" and "stt.frontend.*" keys of a model file,
// their checks, and the window quantities every run derives from them.

#include <array>
#include <cstdint>
#include <string>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::voxtral {

struct VoxtralHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_max_source_positions = 0;  // encoder frames of one window
  std::string enc_activation;
  int32_t downsample_factor = 0;  // encoder frames stacked into one audio token
  int32_t proj_input_dim = 0;
  std::string proj_hidden_act;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;  // also an audio token's width
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 1e-5f;
  float dec_rope_theta = 1e6f;
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = false;  // kept; the head is always "dec.output.weight"
  int32_t dec_vocab_size = 0;
  int32_t audio_token_id = 0;  // the placeholder id of one audio token in the prompt

  std::string fe_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;  // read, not used
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode = "reflect";
  std::string mel_norm = "slaney";  // read, not used
  bool center = true;               // read, not used
  int32_t chunk_length = 0;         // window seconds; 0: 30
  int32_t n_samples = 0;            // window samples; 0: chunk_length x sample_rate
  int32_t nb_max_frames = 0;        // mel frames of a window; 0: window samples / hop

  // Copied from the tokenizer at load.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t n_tokens = 0;
};

// An optional UINT32 key: absent leaves *out, present with another type gives 4 after
// "voxtral: \"<key>\" has wrong type".
transcribe_status read_optional_u32(const gguf_context* ctx, const char* key, int32_t* out);

// Every key of the table (4 with the core's message for a missing or mistyped one).
transcribe_status read_hparams(const gguf_context* ctx, VoxtralHParams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const VoxtralHParams& hp);

// The load's checks in their order; 4 after the first failure's message.
transcribe_status check_hparams(const VoxtralHParams& hp);

// Samples of one window (S).
int64_t window_samples(const VoxtralHParams& hp);
// Mel frames of one window (F).
int32_t window_frames(const VoxtralHParams& hp);
// Audio tokens of one window (A); 0 when the encoder or projector sizes are below 1.
int32_t window_tokens(const VoxtralHParams& hp);
// Windows of `n` samples: ceil(n / S), at least 1.
int32_t window_count(const VoxtralHParams& hp, int64_t n);

// The longest audio the decoder's context holds, from the stored nb_max_frames (0 without it).
uint64_t max_audio_ms(const VoxtralHParams& hp);

}  // namespace transcribe::voxtral
