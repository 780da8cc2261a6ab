#pragma once
// Small random-weight parakeet model files for tests and benchmarks, written with ggml's GGUF
// writer. Every tensor can also be written as raw float32 with a manifest, for the numpy
// reference (parakeet_reference.py).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/testing/gguf_builder.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {

struct ParakeetSpec {
  std::string head = "tdt";  // tdt, rnnt, ctc
  uint32_t n_layers = 2;
  uint32_t d_model = 16;
  uint32_t n_heads = 2;
  uint32_t d_ff = 32;
  uint32_t conv_kernel = 3;
  uint32_t channels = 4;
  uint32_t n_mels = 16;
  uint32_t pred_hidden = 8;
  uint32_t pred_layers = 1;
  uint32_t joint_hidden = 16;
  std::vector<int32_t> durations = {0, 1, 2, 3, 4};
  std::vector<std::string> pieces = {"\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "s", "<en-US>", "\xE2\x96\x81" "a", "t"};
  bool use_bias = false;
  bool xscaling = true;
  std::string conv_norm = "batch_norm";
  // Running variance of the convolution module's batch norm (each value within 10% of it); the
  // norm's weight scales with its square root, so the folded scale stays near 1. A small value
  // makes the norm's epsilon matter.
  float bn_var = 1.0f;
  int32_t att_left = -1;
  int32_t att_right = -1;
  std::string att_style = "regular";  // chunked_limited makes the subsampling causal
  float joint_out_scale = 4.0f;  // widens the logit margins of the head
  float blank_bias = 0.0f;       // added to the blank's output bias (more blanks)
  uint32_t num_prompts = 0;      // > 0 adds a language prompt with locales en-US, de-DE
  // Layers that get a speaker kernel ("ff"), with a background kernel each when bg_kernel.
  std::vector<int32_t> spk_kernel_layers;
  bool bg_kernel = false;
  uint32_t seed = 7;
  ggml_type large_type = GGML_TYPE_F32;  // storage of tensors above 64 Ki elements
};

// The FastConformer encoder's tensors as a parakeet file stores them (the pre-encode subsampling,
// then every conformer layer), for the families that keep parakeet's encoder under its names.
struct FastConformerTensors {
  uint32_t n_layers = 2;
  uint32_t d_model = 16;
  uint32_t n_heads = 2;
  uint32_t d_ff = 32;
  uint32_t conv_kernel = 3;
  uint32_t channels = 4;
  uint32_t n_mels = 16;
  bool use_bias = false;
  bool batch_norm = true;  // else a layer norm (no running statistics)
  float bn_var = 1.0f;     // see ParakeetSpec::bn_var
  bool causal_subsampling = false;  // chunked_limited files: the frequency bins after the stages
  // Matrices and convolution kernels of more than `large_from` values are stored in these types,
  // everything else (and every vector) as F32.
  size_t large_from = 65536;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
};

// Writes those tensors with random values, taking seeds from `w` in a fixed order.
void write_fastconformer_encoder(TensorWriter& w, const FastConformerTensors& spec);

// Fills `b` with the keys and tensors of a valid model. With `dump_dir` every tensor is also
// written there as NAME.f32 with a manifest.txt line "NAME ne0 ne1 ...", and names.txt holds
// the family's name table (names.h) for the numpy reference.
void fill_parakeet_model(GgufBuilder& b, const ParakeetSpec& spec, const std::filesystem::path& dump_dir = {});

// A cache-aware streaming RNN-T model: chunks of 2 encoder frames (right context 1, the menu
// offers 1 and 0), 4 frames of left context, causal convolution, and unnormalised features, so
// a stream's features equal the whole utterance's and a stream transcribes like one run.
void fill_cache_aware_parakeet_model(GgufBuilder& b);

}  // namespace velto::engine_testing
