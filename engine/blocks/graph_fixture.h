#pragma once
// Test fixture for graph builders: weights and inputs are written to a GGUF file with ggml's own
// writer and read back, the builder's graph is computed on the CPU, and the same tensors are
// handed to an independent numpy forward pass (blocks_reference.py) for comparison.
//
//   GraphFixture f;
//   f.random("w", {8, 4});              // [in, out]
//   f.random("x", {8, 5, 2}, 1.0f);     // [d, T, B]
//   f.load();
//   ggml_tensor* y = build(f.ctx(), f["x"], f["w"]);
//   auto got = f.compute(y);
//   auto want = f.reference("linear", {{"n_heads", "2"}});

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <ggml.h>

#include "support/temp_dir.h"

namespace velto::engine_testing {

class GraphFixture {
 public:
  explicit GraphFixture(size_t compute_bytes = 256u << 20);
  ~GraphFixture();
  GraphFixture(const GraphFixture&) = delete;
  GraphFixture& operator=(const GraphFixture&) = delete;

  // Declares a tensor before load(); extents innermost first.
  void random(const std::string& name, const std::vector<int64_t>& ne, float scale = 0.5f,
              ggml_type type = GGML_TYPE_F32);
  void values(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v,
              ggml_type type = GGML_TYPE_F32);

  // Writes the GGUF file and loads it; false (with a test failure) when that fails.
  bool load();
  ggml_tensor* operator[](const std::string& name) const;
  // The tensor, or null when it was not declared.
  ggml_tensor* opt(const std::string& name) const;
  ggml_context* ctx() const { return compute_ctx_; }

  // Computes the graph ending in `out` (plus `extra` nodes) and returns `out` as float32.
  std::vector<float> compute(ggml_tensor* out, const std::vector<ggml_tensor*>& extra = {}, int n_threads = 2);
  // Reads a computed tensor (F32) back.
  static std::vector<float> read(const ggml_tensor* t);
  // One element of a host tensor (F32 or F16) through its strides, as float32.
  static float element(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3);

  // Hands an array the graph did not load (an index or a mask filled after building) to the
  // reference under `name`; values are written as float32.
  void extra(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v);

  // Runs blocks_reference.py CASE over the loaded tensors; `params` become key=value lines.
  std::vector<float> reference(const std::string& case_name, const std::map<std::string, std::string>& params = {});

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  struct Decl {
    std::vector<int64_t> ne;
    std::vector<float> v;
    ggml_type type;
  };
  testing_support::TempDir dir_;
  std::map<std::string, Decl> decls_;
  std::vector<std::string> order_;
  ggml_context* weights_ctx_ = nullptr;
  ggml_context* compute_ctx_ = nullptr;
  uint32_t next_seed_ = 1;
};

// max |a - b| / (atol + rtol · |b|) over all elements; > 1 means outside tolerance.
double tolerance_ratio(const std::vector<float>& got, const std::vector<float>& want, double atol, double rtol);

}  // namespace velto::engine_testing

// Compares two float vectors element-wise; prints the worst element on failure.
#define EXPECT_CLOSE(got, want, atol, rtol)                                                          \
  do {                                                                                                \
    const auto& g_ = (got);                                                                           \
    const auto& w_ = (want);                                                                          \
    ASSERT_EQ(g_.size(), w_.size());                                                                  \
    EXPECT_LE(::velto::engine_testing::tolerance_ratio(g_, w_, (atol), (rtol)), 1.0);                 \
  } while (0)
