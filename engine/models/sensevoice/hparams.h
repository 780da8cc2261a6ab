#pragma once
// The sensevoice hyper-parameters: one field per model-file key, read and checked at load.

#include <array>
#include <cstdint>
#include <string>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe::sensevoice {

// Rows of the prefix embedding that language, event, emotion and ITN ids select.
inline constexpr int32_t kPrefixRows = 16;

struct SenseVoiceHParams {
  int32_t n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0,
          sanm_shift = 0;
  std::string attention_type;
  bool normalize_before = true;
  int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0,
          withitn = 0, woitn = 0;
  int32_t vocab_size = 0;  // the tokenizer's token count
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true, snip_edges = true;
  int32_t lfr_m = 0, lfr_n = 0;
};

// Reads every key in file order, then checks ranges and supported values. 0, or 4 after one
// error line.
transcribe_status read_hparams(const gguf_context* ctx, SenseVoiceHParams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 2> part_counts(const SenseVoiceHParams& hp);

}  // namespace transcribe::sensevoice
