#pragma once
// The whisper hyper-parameters, whichever file they came from (a GGUF file here, a legacy file
// through its own reader), with the checks a file must pass before any tensor is bound.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe {
class Tokenizer;
}

namespace transcribe::whisper {

// A window of audio when the file names none: 30 s at 16 kHz, 100 mel frames a second.
inline constexpr int32_t kDefaultWindowSamples = 480000;
inline constexpr int32_t kDefaultWindowFrames = 3000;
// End of text when the tokenizer names none; the last text token is one below it.
inline constexpr int32_t kDefaultEndOfText = 50257;
inline constexpr int32_t kLastTextToken = 50256;

struct WhisperHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0;
  int32_t num_mel_bins = 0;
  int32_t max_source_positions = 0;  // the encoder halves the frames: 3,000 frames need 1,500
  std::string enc_activation;
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_ffn_dim = 0;
  int32_t max_target_positions = 0;  // the decoder context, n_text_ctx
  int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  bool scale_embedding = false;

  int32_t decoder_start_token_id = -1;
  int32_t no_timestamps_token_id = -1;  // timestamps start one above, <|nospeech|> is one below
  int32_t sot_token_id = -1;
  int32_t transcribe_token_id = -1;
  int32_t translate_token_id = -1;
  int32_t prev_sot_token_id = -1;
  std::vector<int32_t> suppress_tokens;
  std::vector<int32_t> begin_suppress_tokens;

  std::string fe_type;
  int32_t fe_num_mels = 0, fe_sample_rate = 0, fe_n_fft = 0, fe_win_length = 0, fe_hop_length = 0;
  std::string fe_window, fe_normalize;
  float fe_dither = 0.0f, fe_pre_emphasis = 0.0f, fe_f_min = 0.0f, fe_f_max = 8000.0f;
  std::string fe_pad_mode = "reflect";
  bool fe_center = true;
  std::string fe_mel_norm = "slaney";
  int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;  // 0: the 30 s defaults above

  // The capability keys as read; the model's flags come from read_capability_flags.
  bool cap_lang_detect = false, cap_translate = false, cap_timestamps = false;
};

// Reads every key in the file's order and runs the shape and front-end checks. 0, 1 without a
// context, or TRANSCRIBE_ERR_GGUF_LOAD after one error line.
transcribe_status read_hparams(const gguf_context* ctx, WhisperHParams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const WhisperHParams& hp);

// The shape and front-end checks alone (a legacy file fills the record itself).
transcribe_status check_hparams(const WhisperHParams& hp);

// Every special id the decoder feeds to its embedding must be a row of it: the start, sot,
// no-timestamps, task and startofprev ids (those that are set). A token id outside
// [0, vocab_size) would index past the embedding and abort the worker. 0, or
// TRANSCRIBE_ERR_GGUF_LOAD after one error line naming the id.
transcribe_status check_special_ids(const WhisperHParams& hp);

// True for an id the decoder may embed.
inline bool in_vocab(const WhisperHParams& hp, int32_t id) { return id >= 0 && id < hp.vocab_size; }

}  // namespace transcribe::whisper
