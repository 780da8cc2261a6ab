#pragma once
// Writes a test model's tensors into a GgufBuilder and, when given a folder, also as raw float32
// (NAME.f32, innermost extent first) with a manifest.txt line "NAME ne0 ne1 ..." per tensor: the
// input of the numpy references. Random tensors take their seeds from one counter, so a writer
// that calls them in the same order writes the same file.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

class TensorWriter {
 public:
  TensorWriter(GgufBuilder& b, const std::filesystem::path& dump_dir, uint32_t seed);

  // Adds the tensor as `type` (the reference gets the values before any conversion).
  void put(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, const std::vector<float>& v);
  // Values uniform in [-scale, scale) from the next seed; returns them.
  std::vector<float> random(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, float scale);
  // A norm weight of n values near `centre`: (1 + u) · centre with u uniform in [-spread, spread).
  void around(const std::string& name, int64_t n, float centre = 1.0f, float spread = 0.1f);

  uint32_t next_seed() { return seed_++; }
  // The reference folder (empty when none).
  const std::filesystem::path& dump_dir() const { return dir_; }

 private:
  GgufBuilder& b_;
  std::filesystem::path dir_;
  std::ofstream manifest_;
  uint32_t seed_;
};

}  // namespace velto::engine_testing
