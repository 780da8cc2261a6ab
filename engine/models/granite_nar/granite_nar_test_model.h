#pragma once
// Small granite_nar model files for tests and benchmarks, written with ggml's GGUF writer.
//
// The vocabulary puts the end token and the answer's whole-word pieces first (so the BPE CTC
// head's classes 1, 2, ... are those tokens), then the 256 byte pieces. The BPE head's bias makes
// one class win every pooled window by a wide margin (`draft_class`; 0, the blank, gives no
// draft), and the last decoder layer is programmed so that a slot holding the draft's token reads
// off `correction` instead: the transcript shows the decoder pass. Everything else is random,
// which the numpy reference (granite_nar_reference.py) checks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/models/granite/granite_test_model.h"
#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct GraniteNarSpec {
  GraniteEncoderSpec enc = {.layers = 5};
  std::vector<int32_t> layer_indices = {2, -1};  // empty: the key is left out (the default -1)
  uint32_t prj_layers = 1;
  uint32_t prj_hidden = 16;
  uint32_t prj_mlp_ratio = 2;
  uint32_t prj_heads = 2;
  uint32_t block_size = 6;
  uint32_t downsample_rate = 2;
  uint32_t dec_layers = 2;
  uint32_t hidden = 32;
  uint32_t dec_heads = 4;
  uint32_t dec_kv_heads = 2;
  uint32_t head_dim = 8;
  uint32_t intermediate = 48;
  uint32_t max_positions = 4096;
  float embedding_multiplier = 1.5f;
  float attention_multiplier = 0.3f;
  float residual_multiplier = 0.5f;
  float logits_scaling = 2.0f;
  float rms_eps = 1e-6f;
  std::vector<std::string> answer = {"\xC4\xA0hello", "\xC4\xA0world"};
  int32_t draft_class = 2;  // the BPE class that wins: 2 is answer[0] (class 1 the end token)
  bool program = true;      // false: random BPE head and decoder
  bool bpe_head = true;     // false: bpe_output_dim 0 and no enc.ctc_bpe tensors
  bool blank_id_key = true;
  uint32_t pool_window = 4;
  uint32_t bpe_classes = 0;  // 0: the blank and one per leading piece; more for a real-sized head
  ggml_type matrix_type = GGML_TYPE_F32;
  uint32_t extra_pieces = 0;  // "v0", "v1", ... for a vocabulary of real size
  uint32_t seed = 23;
};

// The vocabulary's pieces in id order, and one piece's id (-1 when absent).
std::vector<std::string> granite_nar_test_pieces(const GraniteNarSpec& spec);
int32_t granite_nar_test_id(const GraniteNarSpec& spec, const std::string& piece);

void fill_granite_nar_model(GgufBuilder& b, const GraniteNarSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
