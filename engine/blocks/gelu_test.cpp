// The vectorised exact GELU against erf in double precision, and its graph node against ggml's
// own on several thread counts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/gelu.h"
#include "engine/blocks/packed_matmul.h"

using namespace transcribe;

namespace {

double gelu_reference(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

TEST(GeluExact, SpanMatchesErfInDoubleAcrossTheRangeAndTails) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA/F16C";
  // Every region of the fit: zero, tiny, the body, near the ±4 clamp of erf's argument, far
  // tails where GELU is x or 0, and lengths that end mid-vector.
  std::vector<float> x = {0.0f, -0.0f, 1e-30f, -1e-20f, 1e-4f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 3.0f, -3.0f,
                          5.5f, -5.5f, 5.7f, -5.7f, 6.0f, -6.0f, 8.0f, -8.0f, 30.0f, -30.0f, 1e4f, -1e4f};
  for (int i = -4000; i <= 4000; ++i) x.push_back(static_cast<float>(i) * 0.0025f);
  for (size_t n : {x.size(), size_t{1}, size_t{7}, size_t{9}, size_t{17}}) {
    std::vector<float> y(n, std::numeric_limits<float>::quiet_NaN());
    gelu_exact_span(x.data(), y.data(), static_cast<int64_t>(n));
    for (size_t i = 0; i < n; ++i) {
      const double want = gelu_reference(x[i]);
      // A few float ulps of x: for negative x, 1 + erf cancels, in erff as here.
      EXPECT_NEAR(y[i], want, 3e-7 * std::max(1.0, std::fabs(static_cast<double>(x[i])))) << "x = " << x[i];
    }
  }
  // Exact zero stays zero; large negatives give (signed) zero, large positives x itself.
  float in[3] = {0.0f, -50.0f, 50.0f}, out[3];
  gelu_exact_span(in, out, 3);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 50.0f);
}

TEST(GeluExact, NodeEqualsGgmlsGeluOnAnyThreadCount) {
  ggml_init_params ip{size_t{16} << 20, nullptr, false};
  ggml_context_ptr ctx(ggml_init(ip));
  // 3 × 37 × 5 values: the threads' shares end mid-row.
  ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 37, 3, 5);
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  float* xv = static_cast<float*>(x->data);
  for (int64_t i = 0; i < ggml_nelements(x); ++i) xv[i] = dist(rng);
  ggml_tensor* ours = gelu_exact(ctx.get(), x);
  ggml_tensor* theirs = ggml_gelu_erf(ctx.get(), x);
  ASSERT_EQ(ggml_nelements(ours), ggml_nelements(x));
  ASSERT_TRUE(ggml_are_same_shape(ours, x));
  std::vector<float> first;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, ours);
    ggml_build_forward_expand(g, theirs);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, threads), GGML_STATUS_SUCCESS);
    const float* a = static_cast<const float*>(ours->data);
    const float* b = static_cast<const float*>(theirs->data);
    for (int64_t i = 0; i < ggml_nelements(x); ++i) {
      ASSERT_NEAR(a[i], b[i], 3e-7f * std::max(1.0f, std::fabs(xv[i]))) << xv[i];
    }
    std::vector<float> got(a, a + ggml_nelements(x));
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << "the thread count changed the result";
  }
}

TEST(GeluExact, HalfInputsFallBackToGgmlsNode) {
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_tensor* x16 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 8, 4);
  EXPECT_EQ(gelu_exact(ctx.get(), x16)->op, GGML_OP_UNARY);
  ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 4);
  if (packed_matmul_supported()) {
    EXPECT_EQ(gelu_exact(ctx.get(), x)->op, GGML_OP_MAP_CUSTOM1);
  }
}

}  // namespace
