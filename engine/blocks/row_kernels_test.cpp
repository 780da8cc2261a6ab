// The fused row kernels against double-precision formulas (rows that end mid-vector, no weight or
// bias, large gates of either sign), and their nodes against ggml's own nodes on several thread
// counts.

#include "engine/blocks/row_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/packed_matmul.h"

using namespace transcribe;

namespace {

// The reference repeats the formula in double and, like the kernel, divides the variance by n.
TEST(LayerNormRow, MatchesADoubleNorm) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA";
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  struct Case {
    const char* name;
    int64_t n;
    float offset;  // a large mean: the variance must come from the centred values
    bool weight, bias;
  };
  // The lengths choose the loops: 8 and 1024 use only the vector loop, 13 and 37 leave five values
  // for the scalar loop, and 5 never reaches the vector one.
  const Case cases[] = {{"one vector, weight and bias", 8, 0.0f, true, true},
                        {"ends mid-vector", 13, 0.0f, true, true},
                        {"a model width, far from zero", 1024, 300.0f, true, true},
                        {"no weight", 37, 2.0f, false, true},
                        {"no bias", 37, 2.0f, true, false},
                        {"neither", 5, 0.0f, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // y starts as NaN, so a value the kernel fails to write cannot pass the comparison.
    std::vector<float> x(static_cast<size_t>(c.n)), w(x.size()), b(x.size()), y(x.size(), NAN);
    for (size_t i = 0; i < x.size(); ++i) x[i] = c.offset + dist(rng), w[i] = dist(rng), b[i] = dist(rng);
    const float eps = 1e-5f;
    layer_norm_row(x.data(), c.weight ? w.data() : nullptr, c.bias ? b.data() : nullptr, y.data(), c.n, eps);
    double mean = 0, var = 0;
    for (float v : x) mean += v;
    mean /= static_cast<double>(c.n);
    for (float v : x) var += (v - mean) * (v - mean);
    var /= static_cast<double>(c.n);
    for (size_t i = 0; i < x.size(); ++i) {
      double want = (x[i] - mean) / std::sqrt(var + eps);
      if (c.weight) want *= w[i];
      if (c.bias) want += b[i];
      // The bound grows with the value: 2e-5 near zero, 6e-5 at a magnitude of 2.
      ASSERT_NEAR(y[i], want, 2e-5 * (1.0 + std::fabs(want))) << "value " << i;
    }
  }
}

TEST(GluRow, MatchesADoubleGateOnBothSides) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA";
  // One value goes through the padded tail alone, 8 and 512 through full vectors alone, and 21
  // through two vectors and a tail of five.
  for (int64_t d : {1, 8, 21, 512}) {
    SCOPED_TRACE(d);
    std::vector<float> h(static_cast<size_t>(2 * d)), y(static_cast<size_t>(d), NAN);
    std::mt19937 rng(static_cast<unsigned>(d));
    std::normal_distribution<float> dist(0.0f, 6.0f);
    for (float& v : h) v = dist(rng);
    // The first two gates are overwritten: 100 lets its value through almost unchanged and -100
    // brings it close to zero. The guard matters for d = 1, where h has only two elements and
    // index d + 1 would be out of range.
    if (d > 4) h[static_cast<size_t>(d)] = 100.0f, h[static_cast<size_t>(d + 1)] = -100.0f;  // saturated gates
    glu_row(h.data(), y.data(), d);
    for (int64_t i = 0; i < d; ++i) {
      const double g = h[static_cast<size_t>(d + i)];
      const double want = h[static_cast<size_t>(i)] / (1.0 + std::exp(-g));
      ASSERT_NEAR(y[static_cast<size_t>(i)], want, 1e-6 * (1.0 + std::fabs(want))) << "value " << i;
    }
  }
}

// The activation against a double SiLU, from where e^x leaves the normal floats to saturation,
// and its sixteen-lane form bit for bit against the eight-lane one.
TEST(SiluRow, MatchesADoubleSiluAndBothWidthsAgree) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA";
  // Fixed values come first: both zeros, tiny inputs, and pairs on either side of the point near
  // 87.3 where the exponential is cut off.
  std::vector<float> x = {0.0f,  -0.0f,  1e-30f, -1e-30f, 0.5f,   -0.5f,   3.0f, -3.0f, 20.0f, -20.0f,
                          87.0f, -87.0f, 87.4f,  -87.4f,  100.0f, -100.0f, 1e4f, -1e4f, 4.25f};
  std::mt19937 rng(2);
  std::normal_distribution<float> dist(0.0f, 8.0f);
  while (x.size() < 203) x.push_back(dist(rng));
  // 203 values leave a tail in both widths: 25 vectors of eight and 3 over, or 12 of sixteen and
  // 11 over.
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<float> narrow(x.size()), wide(x.size());
  silu_row(x.data(), narrow.data(), n);
  for (size_t i = 0; i < x.size(); ++i) {
    const double want = x[i] / (1.0 + std::exp(-static_cast<double>(x[i])));
    // (e^x below -87.3 is taken as 0: the SiLU there is below 1e-35.)
    ASSERT_NEAR(narrow[i], want, 1e-6 * std::fabs(want) + 1e-35) << "x " << x[i];
  }
  // The eight-lane form has been checked by now, so a CPU without the wide form ends the test here
  // as passed, not skipped.
  if (!packed_matmul_wide_tile()) return;
  silu_row(x.data(), wide.data(), n, /*wide=*/true);
  for (size_t i = 0; i < x.size(); ++i) {
    // Comparing the bits tells 0 from -0, which float equality would treat as the same.
    uint32_t a = 0, b = 0;
    std::memcpy(&a, &narrow[i], sizeof a);
    std::memcpy(&b, &wide[i], sizeof b);
    EXPECT_EQ(a, b) << "x " << x[i];
  }
}

// The nodes against ggml's: NORM, MUL, ADD over strided rows, and SIGMOID and MUL over the halves.
TEST(RowKernels, NodesAgreeWithGgmlOnAnyThreadCount) {
  // With no_alloc false the tensors' data lives in this 32 MiB arena, so inputs can be filled at
  // once. The graphs and their work buffers come out of it too.
  ggml_init_params ip{size_t{32} << 20, nullptr, false};
  ggml_context_ptr ctx(ggml_init(ip));
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  const auto fill = [&](ggml_tensor* t) {
    // Indexing straight through data is right only for tensors without gaps, so fill is given the
    // freshly made ones and not the view x.
    for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<float*>(t->data)[i] = dist(rng);
  };
  ggml_tensor* wide = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 70, 9, 3);
  ggml_tensor* w = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 67);
  ggml_tensor* b = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 67);
  ggml_tensor* h = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 2 * 45, 7, 2);
  for (ggml_tensor* t : {wide, w, b, h}) fill(t);
  // Each row of x starts two floats into a row of 70 and takes 67, so consecutive rows have three
  // floats between them that belong to neither. A kernel that ignored the strides would read the
  // wrong values from the second row on.
  ggml_tensor* x = ggml_view_3d(ctx.get(), wide, 67, 9, 3, wide->nb[1], wide->nb[2], 2 * sizeof(float));
  ggml_tensor* norm = layer_norm_rows(ctx.get(), x, w, b, 1e-5f);
  ggml_tensor* gate = glu_rows(ctx.get(), h);
  // On such a CPU the builders must decline, and that is all there is to test.
  if (!packed_matmul_supported()) {
    EXPECT_EQ(norm, nullptr);
    EXPECT_EQ(gate, nullptr);
    return;
  }
  ASSERT_NE(norm, nullptr);
  ASSERT_NE(gate, nullptr);
  ggml_tensor* norm_ggml = ggml_add(ctx.get(), ggml_mul(ctx.get(), ggml_norm(ctx.get(), x, 1e-5f), w), b);
  ggml_tensor* a_half = ggml_view_3d(ctx.get(), h, 45, 7, 2, h->nb[1], h->nb[2], 0);
  // The gates are copied out of the view into contiguous memory for the sigmoid, while the
  // multiplication reads the values through their view.
  ggml_tensor* g_half =
      ggml_cont(ctx.get(), ggml_view_3d(ctx.get(), h, 45, 7, 2, h->nb[1], h->nb[2], 45 * sizeof(float)));
  ggml_tensor* gate_ggml = ggml_mul(ctx.get(), a_half, ggml_sigmoid(ctx.get(), g_half));
  EXPECT_EQ(gate->ne[0], 45);
  std::vector<float> first_norm, first_gate;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    // Each pass computes the same tensors again in a new graph, overwriting the previous results.
    // That is why they are copied into vectors below.
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    for (ggml_tensor* t : {norm, gate, norm_ggml, gate_ggml}) ggml_build_forward_expand(g, t);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, threads), GGML_STATUS_SUCCESS);
    for (auto [ours, theirs] : {std::pair{norm, norm_ggml}, std::pair{gate, gate_ggml}}) {
      const float* a = static_cast<const float*>(ours->data);
      const float* e = static_cast<const float*>(theirs->data);
      for (int64_t i = 0; i < ggml_nelements(ours); ++i) {
        // The two sides may round differently, so they are compared within a tolerance. Only the
        // runs of one node on different thread counts must match exactly.
        ASSERT_NEAR(a[i], e[i], 2e-6f * (1.0f + std::fabs(e[i]))) << ggml_op_desc(theirs) << " value " << i;
      }
    }
    std::vector<float> n(static_cast<const float*>(norm->data),
                         static_cast<const float*>(norm->data) + ggml_nelements(norm));
    std::vector<float> q(static_cast<const float*>(gate->data),
                         static_cast<const float*>(gate->data) + ggml_nelements(gate));
    // The single-thread pass sets the reference for the pass on four. Equality can be exact
    // because one thread computes a row from start to end, so the split (27 norm rows into 6, 7, 7
    // and 7) does not alter the order of any sum.
    if (first_norm.empty()) first_norm = n, first_gate = q;
    EXPECT_EQ(n, first_norm) << "the thread count changed the norm";
    EXPECT_EQ(q, first_gate) << "the thread count changed the gate";
  }
}

}  // namespace
