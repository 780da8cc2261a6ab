#pragma once
// Small random-weight sortformer networks for tests and benchmarks: a sortformer model file, or
// the same network's keys and tensors under a prefix inside another family's file. Every tensor
// can also be written as raw float32 with a manifest, for the numpy reference
// (sortformer_reference.py).

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct SortformerSpec {
  uint32_t max_speakers = 4;
  uint32_t enc_layers = 2;
  uint32_t enc_d_model = 16;
  uint32_t enc_heads = 2;
  uint32_t enc_d_ff = 32;
  uint32_t conv_kernel = 3;
  uint32_t channels = 4;
  uint32_t n_mels = 16;
  uint32_t tf_layers = 2;
  uint32_t tf_d_model = 8;
  uint32_t tf_heads = 2;
  uint32_t tf_d_ff = 16;
  // Streaming defaults of the file.
  uint32_t chunk_len = 188;
  uint32_t spkcache_len = 188;
  uint32_t fifo_len = 188;
  uint32_t update_period = 188;
  // Spread of the speaker head's weights: larger values push the probabilities away from 0.5.
  float head_scale = 2.0f;
  // Added to the speaker head's biases: below zero, quiet frames fall under the silence
  // threshold (probabilities summing below 0.2) while louder ones stay active.
  float head_bias = 0.0f;
  uint32_t seed = 11;
  ggml_type large_type = GGML_TYPE_F32;  // storage of matrices above 64 Ki elements
};

// The network's "stt.sortformer.*" keys and its tensors under `prefix`, without the
// architecture or front-end keys. With `dump_dir` every tensor is also written there as
// NAME.f32 (prefix dropped) with a manifest.txt line "NAME ne0 ne1 ...".
void fill_sortformer_network(GgufBuilder& b, const SortformerSpec& spec, const std::string& prefix,
                             const std::filesystem::path& dump_dir = {});

// A parakeet model file (the parakeet test writer's) that embeds the network under
// "sortformer." and says so.
void fill_parakeet_with_diarizer(GgufBuilder& b, const ParakeetSpec& parakeet, const SortformerSpec& diarizer);

// The parakeet half of a two-speaker multi-talker file: RNN-T head, layer-0 speaker kernels with
// a background kernel, chunks of two encoder frames; `cache_aware` makes it a chunked_limited
// streaming model.
ParakeetSpec multitalker_parakeet_spec(bool cache_aware);

// A multi-talker parakeet file: the parakeet half above with a two-speaker diarizer whose
// speakers take turns (the second's output is the first's negated, so exactly one is above 0.5
// at a frame).
// A cache-aware file carries its streaming numbers. With `dump_dir` the parakeet tensors are
// written there for the numpy reference.
void fill_multitalker_parakeet(GgufBuilder& b, bool cache_aware, const std::filesystem::path& dump_dir = {});

// A complete sortformer model file (architecture, front end, network).
void fill_sortformer_model(GgufBuilder& b, const SortformerSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
