#pragma once
// Small random-weight whisper model files for tests and benchmarks, written with ggml's GGUF
// writer. The vocabulary has the real layout: 50,257 byte-level text pieces (the 256 byte
// pieces first), then <|endoftext|>, <|startoftranscript|>, one <|code|> per language, the task
// and prompt pieces, <|nospeech|>, <|notimestamps|> and the timestamp pieces, so special ids sit
// where a converted model has them.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct WhisperSpec {
  uint32_t enc_layers = 1;
  uint32_t dec_layers = 1;
  uint32_t d_model = 16;
  uint32_t n_heads = 2;
  uint32_t ffn_dim = 32;
  uint32_t n_mels = 16;
  // A short window keeps the encoder tiny: 2 s of audio, 200 mel frames, 100 positions.
  uint32_t window_samples = 32000;
  uint32_t window_frames = 200;
  uint32_t max_source_positions = 100;
  uint32_t max_target_positions = 64;
  std::vector<std::string> languages = {"en", "de"};
  uint32_t n_timestamps = 1501;  // 0.00 s to 30.00 s
  bool lang_detect = true;
  bool translate = true;
  bool frontend_tables = false;
  // Tokenizer pieces after the last row of the embedding (a vocabulary larger than the model's).
  std::vector<std::string> pieces_past_vocab;  // write "frontend.mel_filterbank" and "frontend.window"
  uint32_t seed = 11;
  // Scales the token embedding's timestamp rows (the output projection shares them): above 1
  // the decoder favours timestamps, so windows close segments and the seek follows them.
  float timestamp_row_scale = 1.0f;
  // The ids masked at a window's first step; empty: the space and <|endoftext|>, as a converted
  // model has them.
  std::vector<int32_t> begin_suppress_tokens;
  ggml_type matrix_type = GGML_TYPE_F32;
};

// Where the special pieces of a test model's vocabulary sit.
struct WhisperSpecialIds {
  int32_t eot = 0, sot = 0, first_language = 0, translate = 0, transcribe = 0, startoflm = 0, startofprev = 0,
          nospeech = 0, notimestamps = 0, first_timestamp = 0, vocab_size = 0;
};
WhisperSpecialIds whisper_special_ids(const WhisperSpec& spec);

// Fills `b` with the keys and tensors of a valid model.
void fill_whisper_model(GgufBuilder& b, const WhisperSpec& spec);

// A spec whose vocabulary has the layout of a legacy file of `n_vocab` entries (51865: 99
// languages, 51866: 100) and whose shapes such a file can hold: 80 mels, 30 s windows, a
// feed-forward four times the width.
WhisperSpec legacy_compatible_spec(int32_t n_vocab = 51865);

// Changes made while converting to the legacy format, for the loader's refusals.
struct LegacyEdits {
  std::string drop_tensor;   // legacy name left out
  std::string extra_tensor;  // an F32 [4] tensor the loader does not know
  int32_t filter_n_fft = 201;
  bool english_only = false;  // header n_vocab 51864 (the GGUF file must then have 51864 rows)
  bool nan_filter = false;    // one mel filter weight NaN
};

// Writes the weights of the GGUF file `gguf` (made from a legacy_compatible_spec) as a legacy
// file at `out`: header, `mel_filters` (n_mels x 201, row per mel bin), the raw-byte text
// pieces, then every tensor under its legacy name. False when reading or writing fails.
bool write_legacy_whisper_file(const std::string& gguf, const std::string& out, const std::vector<float>& mel_filters,
                               const LegacyEdits& edits = {});

}  // namespace velto::engine_testing
