#pragma once
// Small random-weight medasr model files for tests, written with ggml's GGUF writer. Every tensor
// can also be written as raw float32 with a manifest, for the numpy reference
// (medasr_reference.py).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct MedAsrSpec {
  uint32_t n_layers = 2;
  uint32_t hidden = 16;
  uint32_t n_heads = 2;
  uint32_t intermediate = 32;
  uint32_t conv_kernel = 3;
  float conv_residual_w0 = 1.0f, conv_residual_w1 = 1.0f;
  float ff_residual_w0 = 1.0f, ff_residual_w1 = 0.5f;
  uint32_t max_pos_emb = 1000;
  uint32_t num_mels = 8;
  uint32_t sub_kernel = 3;
  uint32_t sub_channels = 12;
  float head_scale = 4.0f;  // widens the logit margins of the head, so tokens are exact
  ggml_type large_type = GGML_TYPE_F32;  // the storage type of the blocks' matrices
  uint32_t seed = 53;
};

// The vocabulary: 0 the blank, 1 to 3 control pieces, then text pieces.
const std::vector<std::string>& medasr_test_pieces();

void fill_medasr_model(GgufBuilder& b, const MedAsrSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
