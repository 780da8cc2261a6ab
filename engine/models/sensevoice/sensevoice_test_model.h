#pragma once
// Small random-weight sensevoice model files for tests, written with ggml's GGUF writer. Every
// tensor can also be written as raw float32 with a manifest, for the numpy reference
// (sensevoice_reference.py).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct SenseVoiceSpec {
  uint32_t n_blocks = 2;
  uint32_t tp_blocks = 1;
  uint32_t d_model = 16;
  uint32_t n_heads = 2;
  uint32_t d_ff = 32;
  uint32_t kernel = 3;
  uint32_t num_mels = 8;
  uint32_t lfr_m = 3;
  uint32_t lfr_n = 2;
  float head_scale = 4.0f;  // widens the logit margins of the head, so tokens are exact
  ggml_type large_type = GGML_TYPE_F32;  // the storage type of the layers' matrices
  float blank_bias = 0.0f;  // added to the blank's bias (more blanks)
  uint32_t seed = 21;
};

// The vocabulary: 0 the blank, then the control tags, then text pieces.
const std::vector<std::string>& sensevoice_test_pieces();
// Control tags occupy ids 1 .. kSenseVoiceTestTags.
inline constexpr int32_t kSenseVoiceTestTags = 10;

void fill_sensevoice_model(GgufBuilder& b, const SenseVoiceSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
