#pragma once
// Small random-weight gigaam model files for tests and benchmarks, written with ggml's GGUF
// writer. Every tensor can also be written as raw float32 with a manifest, for the numpy
// reference (gigaam_reference.py).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct GigaamSpec {
  std::string head = "ctc";  // ctc, rnnt
  uint32_t n_layers = 2;
  uint32_t d_model = 16;
  uint32_t n_heads = 2;
  uint32_t d_ff = 32;
  uint32_t conv_kernel = 3;
  uint32_t subs_kernel = 3;
  uint32_t n_mels = 8;
  // 320 = 2^6 · 5: the front end's transform splits six times, then sums odd sizes directly.
  uint32_t n_fft = 320;
  uint32_t win_length = 320;
  uint32_t hop_length = 160;
  uint32_t pred_hidden = 8;
  uint32_t pred_layers = 1;
  uint32_t joint_hidden = 16;
  std::vector<std::string> pieces = {"\xE2\x96\x81" "da", "\xE2\x96\x81" "net", "s", "\xE2\x96\x81" "a", "t"};
  float head_scale = 4.0f;  // widens the logit margins of the head, so tokens are exact
  float blank_bias = 0.0f;  // added to the blank's output bias (more blanks)
  uint32_t seed = 11;
  ggml_type large_type = GGML_TYPE_F32;  // storage of matrices above 64 Ki elements
};

// Fills `b` with the keys and tensors of a valid model. With `dump_dir` every tensor is also
// written there as NAME.f32 with a manifest.txt line "NAME ne0 ne1 ...", and names.txt holds
// the family's name table for the numpy reference.
void fill_gigaam_model(GgufBuilder& b, const GigaamSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
