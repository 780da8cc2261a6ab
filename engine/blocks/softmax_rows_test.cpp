// The vectorised row softmax against a double-precision one, with masked (−inf and −1e30) keys,
// large scores, rows that end mid-vector and a wholly masked row; and its node against ggml's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/softmax_rows.h"

using namespace transcribe;

namespace {

std::vector<double> softmax_reference(const std::vector<float>& x, double scale) {
  double top = -std::numeric_limits<double>::infinity();
  for (float v : x) top = std::max(top, scale * v);
  std::vector<double> y(x.size(), 0.0);
  if (std::isinf(top)) return y;
  double total = 0;
  for (size_t i = 0; i < x.size(); ++i) total += (y[i] = std::exp(scale * x[i] - top));
  for (double& v : y) v /= total;
  return y;
}

TEST(SoftmaxRows, RowsMatchADoubleSoftmax) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA/F16C";
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 4.0f);
  const float inf = std::numeric_limits<float>::infinity();
  struct RowCase {
    const char* name;
    int64_t n;
    float scale;
    float spread;  // scores' spread: 40 makes most weights underflow
    bool masked;   // every third key −inf, every fifth −1e30
  };
  const RowCase cases[] = {
      {"one key", 1, 0.125f, 1.0f, false},       {"ends mid-vector", 7, 1.0f, 1.0f, false},
      {"one vector", 8, 0.5f, 1.0f, true},       {"a vector and one", 9, 0.125f, 1.0f, true},
      {"long, masked", 1500, 0.125f, 1.0f, true}, {"wide scores", 203, 1.0f, 40.0f, false},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(static_cast<size_t>(c.n));
    for (int64_t i = 0; i < c.n; ++i) {
      x[static_cast<size_t>(i)] = c.spread * dist(rng);
      if (c.masked && i % 3 == 2) x[static_cast<size_t>(i)] = -inf;
      if (c.masked && i % 5 == 4) x[static_cast<size_t>(i)] = -1e30f;
    }
    std::vector<float> y(x.size(), std::numeric_limits<float>::quiet_NaN());
    float log_sum = 0.0f;
    softmax_row(x.data(), y.data(), c.n, c.scale, &log_sum);
    const std::vector<double> want = softmax_reference(x, c.scale);
    double top = -inf, total = 0.0;
    for (float v : x) top = std::max(top, static_cast<double>(c.scale) * v);
    for (float v : x) total += std::exp(static_cast<double>(c.scale) * v - top);
    EXPECT_NEAR(log_sum, top + std::log(total), 1e-5 * std::max(1.0, std::abs(top)));
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_NEAR(y[i], want[i], 1e-6 * std::max(1e-3, want[i])) << "key " << i;
      if (want[i] == 0.0) {
        EXPECT_EQ(y[i], 0.0f) << "a masked key got weight, key " << i;
      }
    }
  }
  std::vector<float> masked(13, -inf), y(13, 1.0f);
  float log_sum = 0.0f;
  softmax_row(masked.data(), y.data(), 13, 0.5f, &log_sum);
  EXPECT_EQ(y, std::vector<float>(13, 0.0f));
  EXPECT_EQ(log_sum, -inf);
}

TEST(SoftmaxRows, NodeAgreesWithGgmlOnAnyThreadCount) {
  ggml_init_params ip{size_t{16} << 20, nullptr, false};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 45, 7, 3);
  std::mt19937 rng(9);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  for (int64_t i = 0; i < ggml_nelements(x); ++i) static_cast<float*>(x->data)[i] = dist(rng);
  ggml_tensor* ours = softmax_rows(ctx.get(), x, 0.25f);
  ggml_tensor* theirs = ggml_soft_max_ext(ctx.get(), x, nullptr, 0.25f, 0.0f);
  if (packed_matmul_supported()) {
    EXPECT_EQ(ours->op, GGML_OP_MAP_CUSTOM1);
  }
  std::vector<float> first;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, ours);
    ggml_build_forward_expand(g, theirs);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, threads), GGML_STATUS_SUCCESS);
    const float* a = static_cast<const float*>(ours->data);
    const float* b = static_cast<const float*>(theirs->data);
    for (int64_t i = 0; i < ggml_nelements(x); ++i) ASSERT_NEAR(a[i], b[i], 1e-6f * std::max(1e-3f, b[i])) << i;
    std::vector<float> got(a, a + ggml_nelements(x));
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << "the thread count changed the result";
  }
}

// The masked node against ggml's softmax with the same mask made contiguous: an F16 mask
// broadcast over heads, taken as a view of some columns of some rows of a larger mask, shared by
// two lanes or one per lane, rows that end mid-vector and a row the mask wholly hides (zeros,
// where ggml's kernel gives no number).
TEST(SoftmaxRows, MaskedNodeAgreesWithGgml) {
  struct Case {
    const char* name;
    int64_t n, rows, heads, lanes, mask_lanes;
    int64_t full_n, first_row;  // the mask the view is taken from: full_n columns, rows from first_row
  } cases[] = {
      {"whole mask, heads broadcast", 45, 7, 3, 1, 1, 45, 0},
      {"columns and rows of a larger mask", 37, 5, 2, 1, 1, 64, 3},
      {"a mask per lane, viewed", 19, 4, 2, 2, 2, 24, 2},
      {"one mask for two lanes", 8, 6, 2, 2, 1, 8, 0},
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_init_params ip{size_t{16} << 20, nullptr, false};
    ggml_context_ptr ctx(ggml_init(ip));
    ggml_tensor* x = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.n, c.rows, c.heads, c.lanes);
    const int64_t full_rows = c.first_row + c.rows;
    ggml_tensor* full = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, c.full_n, full_rows, 1, c.mask_lanes);
    // ggml's softmax cannot take a row with every key hidden (a debug build asserts): its mask
    // leaves that row's keys as the rest of the mask has them, and the row is not compared.
    ggml_tensor* full_for_ggml = ggml_dup_tensor(ctx.get(), full);
    std::mt19937 rng(4);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    for (int64_t i = 0; i < ggml_nelements(x); ++i) static_cast<float*>(x->data)[i] = dist(rng);
    for (int64_t l = 0; l < c.mask_lanes; ++l) {
      for (int64_t r = 0; r < full_rows; ++r) {
        for (int64_t j = 0; j < c.full_n; ++j) {
          // Causal from the view's first row, a small bias elsewhere, and the view's second row of
          // the last lane wholly hidden.
          const bool causal = j > r + 2, hidden = causal || (l == c.mask_lanes - 1 && r == c.first_row + 1);
          const float bias = 0.125f * static_cast<float>(j % 3);
          const int64_t at = (l * full_rows + r) * c.full_n + j;
          static_cast<ggml_fp16_t*>(full->data)[at] = ggml_fp32_to_fp16(hidden ? -inf : bias);
          static_cast<ggml_fp16_t*>(full_for_ggml->data)[at] = ggml_fp32_to_fp16(causal ? -inf : bias);
        }
      }
    }
    ggml_tensor* mask = ggml_view_4d(ctx.get(), full, c.n, c.rows, 1, c.mask_lanes, full->nb[1], full->nb[2],
                                     full->nb[3], c.first_row * full->nb[1]);
    ggml_tensor* ours = softmax_rows_masked(ctx.get(), x, mask, 0.3f);
    ggml_tensor* mask_for_ggml = ggml_view_4d(ctx.get(), full_for_ggml, c.n, c.rows, 1, c.mask_lanes, full->nb[1],
                                              full->nb[2], full->nb[3], c.first_row * full->nb[1]);
    ggml_tensor* theirs = ggml_soft_max_ext(ctx.get(), x, ggml_cont(ctx.get(), mask_for_ggml), 0.3f, 0.0f);
    if (packed_matmul_supported()) {
      EXPECT_EQ(ours->op, GGML_OP_MAP_CUSTOM2);
    }
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      ggml_cgraph* g = ggml_new_graph(ctx.get());
      ggml_build_forward_expand(g, ours);
      ggml_build_forward_expand(g, theirs);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, threads), GGML_STATUS_SUCCESS);
      const float* a = static_cast<const float*>(ours->data);
      const float* b = static_cast<const float*>(theirs->data);
      for (int64_t r = 0; r < ggml_nrows(x); ++r) {
        const bool hidden_row = r % c.rows == 1 && (c.mask_lanes == 1 || r / (c.rows * c.heads) == c.lanes - 1);
        for (int64_t i = 0; i < c.n; ++i) {
          const int64_t at = r * c.n + i;
          if (hidden_row) {
            ASSERT_EQ(a[at], 0.0f) << "row " << r;
          } else {
            ASSERT_NEAR(a[at], b[at], 1e-6f * std::max(1e-3f, b[at])) << "row " << r << " key " << i;
          }
        }
      }
      std::vector<float> got(a, a + ggml_nelements(x));
      if (first.empty()) first = got;
      EXPECT_EQ(got, first) << "the thread count changed the result";
    }
  }
}

}  // namespace
