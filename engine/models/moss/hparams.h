#pragma once
// The moss hyper-parameters: the "stt.moss.*" and "stt.frontend.*" keys of a model file with
// the prompt's token arrays, read in the file's order, and the checks a load makes of them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::moss {

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_n_mels = 0;         // mel bins at the encoder input
  int32_t enc_max_positions = 0;  // rows of the position table: encoder frames of one chunk at most
  std::string enc_activation;     // "gelu"
  int32_t adaptor_input_dim = 0;  // width of one merged adaptor row
  int32_t merge = 0;              // encoder frames merged into one audio token
  int32_t dec_n_layers = 0;
  int32_t hidden = 0;  // decoder width, also an audio embedding's
  int32_t intermediate = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t head_dim = 0;
  std::string hidden_act;      // "silu" or "swish"
  float rms_norm_eps = 1e-6f;  // every decoder RMS norm and the adaptor's output norm
  float rope_theta = 1e6f;
  int32_t max_positions = 0;   // the decoder's context
  bool tie_embeddings = true;  // must be true: the head is the token embedding
  int32_t vocab_size = 0;
  int32_t audio_token_id = 0;  // placeholder at every audio position
  float audio_tokens_per_second = 0.0f;
  int32_t time_marker_every_seconds = 0;
  bool enable_time_marker = true;
  std::vector<int32_t> prefix_tokens;  // prompt head
  std::vector<int32_t> suffix_tokens;  // default prompt tail
  std::vector<int32_t> digit_tokens;   // the token of each decimal digit 0..9
  std::string instruction;             // text inside the tail; "" unless both arrays below exist
  std::vector<int32_t> instruction_head_tokens;
  std::vector<int32_t> instruction_tail_tokens;

  // Copied from the tokenizer at load.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t n_tokenizer_tokens = 0;

  std::string frontend_type;  // "mel"
  int32_t fe_num_mels = 0;
  int32_t fe_sample_rate = 0;  // also turns sample counts into milliseconds
  int32_t fe_n_fft = 0;
  int32_t fe_win_length = 0;
  int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  float fe_dither = 0.0f;  // read, not used
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 0.0f;
  std::string fe_pad_mode = "reflect";
  bool fe_center = true;               // type-checked only
  std::string fe_mel_norm = "slaney";  // type-checked only
  int32_t fe_chunk_length = 0;         // type-checked only
  int32_t fe_n_samples = 0;            // encoder chunk in samples; < 1: 30 seconds
  int32_t fe_nb_max_frames = 0;        // type-checked only
};

// A required, non-empty INT32 array; 4 after "moss: missing required KV %s", "moss: KV %s has
// wrong type (want i32 array)" or "moss: KV %s is an empty array".
transcribe_status read_token_array(const gguf_context* ctx, const char* key, std::vector<int32_t>* out);

// An optional UINT32: absent leaves *out and gives 0; another type gives 4 after
// "moss: \"<key>\" has wrong type".
transcribe_status read_optional_u32(const gguf_context* ctx, const char* key, int32_t* out);

// Every key in the table's order, stopping at the first failure (4, logged): the digit array's
// length is checked before any "stt.frontend.*" key is read. Then the load's checks in order.
transcribe_status read_hparams(const gguf_context* ctx, Hparams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const Hparams& hp);

// The checks after reading, in their order; 4 after the first failure's message.
transcribe_status check_hparams(const Hparams& hp);

// Every token id the file stores for the prompt (the placeholder, the head, the tails, the digits
// and the instruction pieces) inside a vocabulary of `n_vocab` ids; 4 after naming the first one
// outside it. They all reach the token embedding, which reads past its table for such an id.
transcribe_status check_token_ids(const Hparams& hp, int32_t n_vocab);

// Samples of one encoder chunk: fe_n_samples, or 30 seconds at the front end's rate.
int64_t chunk_samples(const Hparams& hp);

}  // namespace transcribe::moss
