#pragma once
// Tests: a few-row kernel against ggml's own product of the same operands, one node
// computed on 1, 3 and 8 threads, its output filled with NaN before each computation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/conv_helpers.h"

namespace transcribe::testing_few_rows {

struct FewRowCase {
  const char* name;
  int64_t in, out, rows;
  bool strided, bias, zero_block, residual;
};

using FewRowKernel = ggml_tensor* (*)(ggml_context*, ggml_tensor*, ggml_tensor*, ggml_tensor*, ggml_tensor*);

// The product a decode step's linear layer takes for the same operands (linear, or linear_add with
// a residual): the engine's kernel where the CPU runs it, else the path an AVX2 CPU takes.
inline ggml_tensor* linear_layer(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                 ggml_tensor* residual) {
  return residual != nullptr ? linear_add(ctx, w, x, bias, residual) : linear(ctx, w, x, bias);
}

// `zero_block`: row 1's values [block, 2 · block) are zero. `tolerance(in, want)` bounds each
// sum's distance from ggml's. The sums must be the same bits on every thread count.
inline void expect_ggmls_product(ggml_type type, FewRowKernel kernel, const FewRowCase& c, int64_t block,
                                 const std::function<float(int64_t, float)>& tolerance) {
  SCOPED_TRACE(c.name);
  ggml_init_params ip{size_t{8} << 20, nullptr, false};
  ggml_context_ptr ctx(ggml_init(ip));
  std::mt19937 rng(static_cast<unsigned>(c.in + c.out));
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> wf(static_cast<size_t>(c.in * c.out));
  for (float& v : wf) v = dist(rng);
  ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), type, c.in, c.out);
  ggml_quantize_chunk(type, wf.data(), w->data, 0, c.out, c.in, nullptr);
  const int64_t width = c.strided ? c.in + 32 : c.in;
  ggml_tensor* wide = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, width, c.rows);
  auto* xv = static_cast<float*>(wide->data);
  for (int64_t i = 0; i < ggml_nelements(wide); ++i) xv[i] = dist(rng);
  if (c.zero_block) std::fill(xv + width + block, xv + width + 2 * block, 0.0f);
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
  ggml_tensor* got = kernel(ctx.get(), w, x, bias, residual);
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
      ASSERT_NEAR(a[i], b[i], tolerance(c.in, b[i])) << i << " on " << threads << " threads";
    }
    if (first.empty()) {
      first.assign(a, a + ggml_nelements(got));
    } else {
      EXPECT_EQ(std::memcmp(first.data(), a, ggml_nbytes(got)), 0) << "the sums moved with " << threads << " threads";
    }
  }
}

}  // namespace transcribe::testing_few_rows
