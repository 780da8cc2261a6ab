// The Q5_K weight x few-rows product against ggml's own product of the same operands, over one
// and several input rows (past one pass of four), an odd count of weight rows, strided rows, a
// bias, a residual, a super-block of zero inputs, and several thread counts, one node computed
// again and again.

#include "engine/blocks/gemv_q5_k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gemv_q8_0.h"

using namespace transcribe;

namespace {

TEST(GemvQ5k, GivesGgmlsProductOnAnyThreadCount) {
  if (!gemv_q8_0_supported()) GTEST_SKIP() << "no AVX-512 VNNI";
  struct Case {
    const char* name;
    int64_t in, out, rows;
    bool strided, bias, zero_block, residual;
  };
  const Case cases[] = {
      {"a decode step's row", 512, 64, 1, false, false, false, false},
      {"an odd count of weight rows, a bias", 768, 13, 1, false, true, false, false},
      {"one super-block, three rows", 256, 8, 3, true, false, false, true},
      {"rows past one pass, a super-block of zero inputs", 1024, 21, 6, false, true, true, false},
      {"the most rows it takes", 256, 9, kGemvQ5kMaxRows, true, false, false, false},
      {"weight rows in several chunks, a bias and a residual", 256, 600, 2, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_init_params ip{size_t{8} << 20, nullptr, false};
    ggml_context_ptr ctx(ggml_init(ip));
    std::mt19937 rng(static_cast<unsigned>(c.in + c.out));
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> wf(static_cast<size_t>(c.in * c.out));
    for (float& v : wf) v = dist(rng);
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q5_K, c.in, c.out);
    ggml_quantize_chunk(GGML_TYPE_Q5_K, wf.data(), w->data, 0, c.out, c.in, nullptr);
    const int64_t width = c.strided ? c.in + 32 : c.in;
    ggml_tensor* wide = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, width, c.rows);
    auto* xv = static_cast<float*>(wide->data);
    for (int64_t i = 0; i < ggml_nelements(wide); ++i) xv[i] = dist(rng);
    if (c.zero_block) std::fill(xv + width + 256, xv + width + 512, 0.0f);  // row 1's second super-block
    ggml_tensor* x = c.strided ? ggml_view_2d(ctx.get(), wide, c.in, c.rows, wide->nb[1], 8 * sizeof(float)) : wide;
    ggml_tensor* bias = nullptr;
    if (c.bias) {
      bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.out);
      for (int64_t i = 0; i < c.out; ++i) static_cast<float*>(bias->data)[i] = dist(rng);
    }
    ggml_tensor* residual = nullptr;
    if (c.residual) {
      residual = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.out, c.rows);
      for (int64_t i = 0; i < ggml_nelements(residual); ++i) static_cast<float*>(residual->data)[i] = dist(rng);
    }
    ggml_tensor* want = ggml_mul_mat(ctx.get(), w, c.strided ? ggml_cont(ctx.get(), x) : x);
    if (bias != nullptr) want = ggml_add(ctx.get(), want, bias);
    if (residual != nullptr) want = ggml_add(ctx.get(), residual, want);
    ggml_tensor* got = gemv_q5_k(ctx.get(), w, x, bias, residual);
    ASSERT_NE(got, nullptr);
    std::vector<float> first;
    for (const int threads : {1, 3, 8}) {
      ggml_cgraph* g = ggml_new_graph(ctx.get());
      ggml_build_forward_expand(g, want);
      ggml_build_forward_expand(g, got);
      // Each computation writes every sum anew.
      std::fill_n(static_cast<float*>(got->data), ggml_nelements(got), NAN);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, threads), GGML_STATUS_SUCCESS);
      const auto* a = static_cast<const float*>(got->data);
      const auto* b = static_cast<const float*>(want->data);
      for (int64_t i = 0; i < ggml_nelements(got); ++i) {
        // Both sum the same integers; the float sums of a row's blocks differ in order, and the
        // rounding grows with the row's length.
        const float tolerance = 1e-6f * std::sqrt(static_cast<float>(c.in)) * (1.0f + std::fabs(b[i]));
        ASSERT_NEAR(a[i], b[i], tolerance) << i << " on " << threads << " threads";
      }
      if (first.empty()) {
        first.assign(a, a + ggml_nelements(got));
      } else {
        EXPECT_EQ(std::memcmp(first.data(), a, ggml_nbytes(got)), 0) << "the sums moved with " << threads << " threads";
      }
    }
  }
}

TEST(GemvQ5k, TakesOnlyWhatItCanRead) {
  if (!gemv_q8_0_supported()) GTEST_SKIP() << "no AVX-512 VNNI";
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q5_K, 256, 8);
  ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 2);
  EXPECT_NE(gemv_q5_k(ctx.get(), w, x, nullptr), nullptr);
  EXPECT_EQ(gemv_q5_k(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 256, 8), x, nullptr), nullptr) << "Q8_0";
  EXPECT_EQ(gemv_q5_k(ctx.get(), w, ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, kGemvQ5kMaxRows + 1), nullptr),
            nullptr)
      << "too many rows";
  EXPECT_EQ(gemv_q5_k(ctx.get(), w, ggml_transpose(ctx.get(), x), nullptr), nullptr) << "rows not contiguous";
  EXPECT_EQ(gemv_q5_k(ctx.get(), w, x, ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 7)), nullptr) << "a bias too short";
  // A decode step's product, and a speculative check's eight rows, take the kernel through the
  // linear layer and its residual form.
  ggml_tensor* one = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 1);
  EXPECT_EQ(linear(ctx.get(), w, one, nullptr)->op, GGML_OP_CUSTOM);
  ggml_tensor* eight = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 8);
  EXPECT_EQ(linear(ctx.get(), w, eight, nullptr)->op, GGML_OP_CUSTOM);
  ggml_tensor* res = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 1);
  EXPECT_EQ(linear_add(ctx.get(), w, one, nullptr, res)->op, GGML_OP_CUSTOM);
}

}  // namespace
