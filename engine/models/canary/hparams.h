#pragma once
// Hyper-parameters of a canary model file ("stt.canary.*", "stt.frontend.*" and the language
// and translation lists), read and checked once at load; read-only afterwards.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::canary {

// The file's special token ids; -1 when absent.
struct CanarySpecialIds {
  int32_t startoftranscript = -1;
  int32_t endoftext = -1;
  int32_t pad = -1;
  int32_t startofcontext = -1;
  int32_t nospeech = -1;
  int32_t pnc = -1;
  int32_t nopnc = -1;
  int32_t itn = -1;
  int32_t noitn = -1;
  int32_t timestamp = -1;
  int32_t notimestamp = -1;
  int32_t diarize = -1;
  int32_t nodiarize = -1;
  int32_t spkchange = -1;
  int32_t audioseparator = -1;
  int32_t transcribe = -1;
  int32_t translate = -1;
};

// One language's sub-vocabulary of an aggregate tokenizer: ids [offset, offset + size).
struct LanguageRange {
  std::string code;
  int32_t offset = 0;
  int32_t size = 0;
};

struct CanaryHparams {
  // Encoder.
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;  // 0: no limit
  bool use_bias = false;        // read; every bias is required regardless
  // Decoder.
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_d_ff = 0;
  int32_t max_position = 0;
  int32_t vocab_size = 0;
  std::string activation;
  bool pre_ln = true;
  bool learn_positional_encodings = false;
  bool encoder_decoder_proj = false;
  // Tokenizer and prompt.
  std::string prompt_format;  // "canary" or "canary2"
  bool single_sp = false;
  std::vector<LanguageRange> aggregate;  // empty unless the three arrays agree
  CanarySpecialIds special;
  std::vector<std::pair<std::string, int32_t>> languages;  // supported: code and token id
  std::vector<std::string> translation_pairs;              // "src>dst"; empty allows every pair
  // Front end.
  std::string frontend_type;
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
};

// Reads and checks every key; 4 after one error line, 1 for a null argument.
transcribe_status read_hparams(const gguf_context* ctx, CanaryHparams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const CanaryHparams& hp);

// Refuses ids the decoder's embedding cannot look up (the special and language ids index its
// rows), and an encoder output the decoder cannot take: 4 after one error line.
transcribe_status check_against_decoder(const CanaryHparams& hp);

// pos_emb_max_len × subsampling × hop × 1000 / sample_rate; 0 when a factor is not positive.
int64_t max_audio_ms(const CanaryHparams& hp);

// The language's token id, or -1; codes compare byte for byte.
int32_t language_token_id(const CanaryHparams& hp, const char* code);

// True for an empty pair list; false when either code is empty; else whether "src>dst" is listed.
bool translation_pair_advertised(const CanaryHparams& hp, const char* source, const char* target);

}  // namespace transcribe::canary
