#pragma once
// Small random-weight granite5_ctc model files for tests, written with ggml's GGUF writer. Every
// tensor can also be written as raw float32 with a manifest, for the numpy reference
// (granite5_ctc_reference.py).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct Granite5CtcSpec {
  uint32_t n_layers = 3;
  uint32_t hidden = 16;
  uint32_t n_heads = 2;
  uint32_t head_dim = 4;
  uint32_t intermediate = 32;
  uint32_t num_mels = 8;
  uint32_t conv_kernel = 3;
  uint32_t conv_expansion = 2;
  uint32_t context_size = 4;
  uint32_t max_pos_emb = 5;
  uint32_t self_cond_layer = 1;
  std::vector<int32_t> subsample_layers = {1};
  float head_scale = 4.0f;  // widens the logit margins of the head, so tokens are exact
  ggml_type large_type = GGML_TYPE_F32;  // the storage type of the blocks' matrices
  uint32_t seed = 35;
};

// The vocabulary: 0 the blank, then text pieces (a bare space piece and a line feed among them).
const std::vector<std::string>& granite5_ctc_test_pieces();

void fill_granite5_ctc_model(GgufBuilder& b, const Granite5CtcSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
