// The F16 weight x few-rows product against a double-precision sum, over shapes that end
// mid-vector and mid-block, strided rows, a bias, a residual added as the sums are stored, and
// several thread counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gemv_f16.h"
#include "engine/blocks/gemv_q8_0.h"
#include "engine/blocks/packed_matmul.h"

using namespace transcribe;

namespace {

// One product to check: in is the width of a row, out the number of weight rows, rows the number
// of input rows. The row count also picks the kernel's path: one row runs a dot product per
// output, two or more run the widened tiles.
struct GemvCase {
  const char* name;
  int64_t in, out, rows;
  bool strided;  // rows are a slice of wider rows
  bool bias;
  bool residual;  // a second node adds one as it stores the sums
};

// Builds the nodes once per case and computes them again for each thread count, comparing every
// output with a plain double sum and then with the first run.
TEST(GemvF16, MatchesADoubleSumOnAnyThreadCount) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA/F16C";
  // The sizes aim at the kernel's edges. A width of 37 is four vectors and 5 single values, a
  // width of 5 never enters the vector loop, and 9 weight rows with 2 input rows split into blocks
  // of 4, 4 and 1. A 64-wide F16 row is 128 bytes, so the 16 KiB chunk minimum is 128 rows and 300
  // outputs can span several chunks.
  const GemvCase cases[] = {
      {"one row, whole blocks", 64, 16, 1, false, false, false},
      {"k ends mid-vector, a partial row block", 37, 7, 1, false, true, true},
      {"k below one vector", 5, 9, 2, false, false, false},
      {"k with a 16-wide body and an 8-wide step", 24, 5, 3, true, true, true},
      {"the most rows it takes", 100, 13, kGemvMaxRows, true, false, false},
      {"an odd number of rows over whole blocks of weight rows", 40, 12, 7, false, true, false},
      {"a streaming chunk's rows, a partial block of weight rows", 72, 10, 14, true, true, false},
      {"weight rows in several chunks", 64, 300, 3, false, true, true},
      {"a decode step's row in several chunks", 64, 300, 1, false, false, true},
  };
  for (const GemvCase& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_init_params ip{size_t{8} << 20, nullptr, false};
    ggml_context_ptr ctx(ggml_init(ip));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, c.in, c.out);
    std::vector<double> wv(static_cast<size_t>(c.in * c.out));
    for (size_t i = 0; i < wv.size(); ++i) {
      static_cast<ggml_fp16_t*>(w->data)[i] = ggml_fp32_to_fp16(dist(rng));
      // The reference reads back the rounded weight, the value the kernel sees. 0.1 is about
      // 0.09998 in F16, an error that would otherwise exceed the tolerance below.
      wv[i] = ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(w->data)[i]);
    }
    const int64_t width = c.strided ? c.in + 3 : c.in;
    ggml_tensor* wide = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, width, c.rows);
    for (int64_t i = 0; i < ggml_nelements(wide); ++i) static_cast<float*>(wide->data)[i] = dist(rng);
    // The view starts one float into each wider row and leaves two unused at its end, so a kernel
    // that took the rows as packed, ignoring nb[1], would read wrong values from the second row
    // on.
    ggml_tensor* x = c.strided ? ggml_view_2d(ctx.get(), wide, c.in, c.rows, wide->nb[1], sizeof(float)) : wide;
    ggml_tensor* bias = nullptr;
    if (c.bias) {
      bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.out);
      for (int64_t i = 0; i < c.out; ++i) static_cast<float*>(bias->data)[i] = dist(rng);
    }
    // Built without the residual in every case, so that y can serve as the baseline for y_res.
    ggml_tensor* y = gemv_f16(ctx.get(), w, x, bias);
    ASSERT_NE(y, nullptr) << "the kernel refused the operands";
    ggml_tensor* residual = nullptr;
    ggml_tensor* y_res = nullptr;
    if (c.residual) {
      residual = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.out, c.rows);
      for (int64_t i = 0; i < ggml_nelements(residual); ++i) static_cast<float*>(residual->data)[i] = dist(rng);
      y_res = gemv_f16(ctx.get(), w, x, bias, residual);
      ASSERT_NE(y_res, nullptr) << "the kernel refused the residual";
    }
    ASSERT_EQ(y->ne[0], c.out);
    ASSERT_EQ(y->ne[1], c.rows);
    std::vector<float> first;
    for (int threads : {1, 3, 7}) {
      SCOPED_TRACE(threads);
      ggml_cgraph* g = ggml_new_graph(ctx.get());
      ggml_build_forward_expand(g, y);
      if (y_res != nullptr) ggml_build_forward_expand(g, y_res);
      // NaN fails the ASSERT_NEAR below, so an output that no chunk covered cannot pass on a value
      // left by the previous thread count.
      std::fill_n(static_cast<float*>(y->data), ggml_nelements(y), NAN);  // each computation writes every sum anew
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, threads), GGML_STATUS_SUCCESS);
      const float* yv = static_cast<const float*>(y->data);
      for (int64_t r = 0; r < c.rows; ++r) {
        const float* xr = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + r * x->nb[1]);
        for (int64_t o = 0; o < c.out; ++o) {
          double want = c.bias ? static_cast<const float*>(bias->data)[o] : 0.0;
          for (int64_t k = 0; k < c.in; ++k) want += wv[static_cast<size_t>(o * c.in + k)] * xr[k];
          // The bound is absolute at 1e-5 for sums up to 1 in size and relative above that, where
          // float rounding grows with the sum.
          ASSERT_NEAR(yv[r * c.out + o], want, 1e-5 * std::max(1.0, std::fabs(want))) << "row " << r << " col " << o;
        }
      }
      if (y_res != nullptr) {
        const auto* rv = static_cast<const float*>(residual->data);
        const auto* yr = static_cast<const float*>(y_res->data);
        // Exact equality holds because the kernel adds the residual to the finished float sum,
        // bias included, in one float addition, just as this line does.
        for (int64_t i = 0; i < ggml_nelements(y); ++i) ASSERT_EQ(yr[i], yv[i] + rv[i]) << "with the residual, at " << i;
      }
      std::vector<float> got(yv, yv + ggml_nelements(y));
      if (first.empty()) first = got;
      // Compared exactly, not within a tolerance: each sum adds its terms in the same order
      // whichever thread claims its chunk.
      EXPECT_EQ(got, first) << "the thread count changed the sums";
    }
  }
}

// The context allocates no tensor data, as only the choice of node is checked and nothing is
// computed. On a CPU the kernel does not support, the gemv_f16 calls return null as well, so no
// skip is needed.
TEST(GemvF16, OtherOperandsAreLeftToGgml) {
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_tensor* w16 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 32, 8);
  ggml_tensor* w32 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 32, 8);
  ggml_tensor* wq = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 32, 8);
  // One row past the limit, 32 against 31, with type and width that fit, so the row count alone
  // causes the refusal.
  ggml_tensor* many = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 32, kGemvMaxRows + 1);
  ggml_tensor* few = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 32, 2);
  EXPECT_EQ(gemv_f16(ctx.get(), w32, few, nullptr), nullptr);
  EXPECT_EQ(gemv_f16(ctx.get(), wq, few, nullptr), nullptr);
  EXPECT_EQ(gemv_f16(ctx.get(), w16, many, nullptr), nullptr);
  // Transposing makes neighbouring values of a row 128 bytes apart, which fails the check that
  // nb[0] is the size of a float.
  EXPECT_EQ(gemv_f16(ctx.get(), w16, ggml_transpose(ctx.get(), few), nullptr), nullptr);
  // gemv_f32 takes a single input row, so two rows with an F32 weight end up in ggml's own
  // product.
  EXPECT_EQ(linear(ctx.get(), w32, few, nullptr)->op, GGML_OP_MUL_MAT);
  // A Q8_0 weight's few rows are gemv_q8_0's where it runs.
  EXPECT_EQ(linear(ctx.get(), wq, few, nullptr)->op, gemv_q8_0_supported() ? GGML_OP_CUSTOM : GGML_OP_MUL_MAT);
}

}  // namespace
