#pragma once
// The qwen3_asr hyper-parameters: the audio encoder, the Qwen3 decoder, the audio token ids
// and the log-mel front end, read from the model file and checked together.

#include <array>
#include <cstdint>
#include <string>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::qwen3_asr {

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_downsample_hidden = 0;
  int32_t enc_output_dim = 0;
  int32_t enc_max_source_positions = 0;
  int32_t enc_n_window = 0;
  int32_t enc_n_window_infer = 0;
  int32_t enc_conv_chunksize = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 1e-6f;
  float dec_rope_theta = 1e6f;
  int32_t dec_mrope_t = 0;
  int32_t dec_mrope_h = 0;
  int32_t dec_mrope_w = 0;
  bool dec_mrope_interleaved = true;
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = true;
  int32_t dec_vocab_size = 0;
  int32_t audio_token_id = -1;
  int32_t audio_start_token_id = -1;
  int32_t audio_end_token_id = -1;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t n_tokens = 0;  // the tokenizer's token count
  // Front end.
  std::string fe_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0;
  float pre_emphasis = 0;
  float f_min = 0;
  float f_max = 0;
  std::string pad_mode = "reflect";
  std::string mel_norm = "slaney";
  bool center = true;
  int32_t chunk_length = 0;
  int32_t n_samples = 0;
  int32_t nb_max_frames = 0;
};

// Reads every key in file order; the first missing or mistyped one fails with 4 (null: 1).
transcribe_status read_hparams(const gguf_context* ctx, Hparams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const Hparams& hp);

// The consistency checks of a read record, 4 with one error line on the first that fails.
transcribe_status check_hparams(const Hparams& hp);

// An optional integer key: absent leaves *out, another type fails with 4.
transcribe_status read_optional_u32(const gguf_context* ctx, const char* key, int32_t* out);

}  // namespace transcribe::qwen3_asr
