#pragma once
// Hyper-parameters of a cohere model file ("stt.cohere.*" and "stt.frontend.*"), read and checked
// once at load; read-only afterwards.
#include <array>
#include <cstdint>
#include <string>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::cohere {

struct CohereHparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_conv_kernel = 0;
  int32_t enc_subsampling_factor = 0;
  int32_t enc_subsampling_channels = 0;
  int32_t enc_pos_emb_max_len = 0;  // 0: no limit
  bool enc_use_bias = true;         // read; the encoder biases are always bound
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_inner_size = 0;
  int32_t dec_max_seq_len = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;  // the tokenizer's token count
  int32_t decoder_start_token_id = 0;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  bool head_log_softmax = true;
  bool head_tied_weights = true;  // read; the output layer is always the token embedding
  std::string fe_type;
  int32_t fe_num_mels = 0;
  int32_t fe_sample_rate = 0;
  int32_t fe_n_fft = 0;
  int32_t fe_win_length = 0;
  int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  float fe_dither = 0.0f;
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 0.0f;
  std::string fe_pad_mode = "reflect";
};

// Reads and checks every key; 4 after one error line, 1 for a null argument.
transcribe_status read_hparams(const gguf_context* ctx, CohereHparams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const CohereHparams& hp);

// enc_pos_emb_max_len × subsampling × hop × 1000 / sample_rate; 0 when a factor is not positive.
int64_t max_audio_ms(const CohereHparams& hp);

}  // namespace transcribe::cohere
