// Relative-position attention in query blocks: against a double-precision loop over the same
// formula, bit for bit the same in any number of blocks, and its softmax with the shifted
// positional scores against an add followed by a softmax.

#include "engine/blocks/rel_pos_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/graph_fixture.h"
#include "engine/blocks/softmax_rows.h"

using namespace transcribe;
using velto::engine_testing::GraphFixture;

namespace {

// out[b][h][i][:] = sum_j softmax_j(scale · (qu_i · k_j + qv_i · p_{T-1-i+j})) v_j, in doubles.
std::vector<double> rel_pos_reference(const std::vector<float>& qu, const std::vector<float>& qv,
                                      const std::vector<float>& k, const std::vector<float>& vt,
                                      const std::vector<float>& p, int64_t D, int64_t T, int64_t H, int64_t B,
                                      int64_t L, double scale) {
  std::vector<double> out(static_cast<size_t>(D * T * H * B));
  std::vector<double> s(static_cast<size_t>(T));
  for (int64_t b = 0; b < B; ++b) {
    for (int64_t h = 0; h < H; ++h) {
      const auto at = [&](const std::vector<float>& t, int64_t d, int64_t row) {
        return static_cast<double>(t[static_cast<size_t>(((b * H + h) * T + row) * D + d)]);
      };
      for (int64_t i = 0; i < T; ++i) {
        double top = -INFINITY;
        for (int64_t j = 0; j < T; ++j) {
          double ac = 0, bd = 0;
          const int64_t r = T - 1 - i + j;
          for (int64_t d = 0; d < D; ++d) {
            ac += at(qu, d, i) * at(k, d, j);
            bd += at(qv, d, i) * p[static_cast<size_t>((h * L + r) * D + d)];
          }
          s[static_cast<size_t>(j)] = scale * (ac + bd);
          top = std::max(top, s[static_cast<size_t>(j)]);
        }
        double total = 0;
        for (double& v : s) total += (v = std::exp(v - top));
        for (int64_t d = 0; d < D; ++d) {
          double acc = 0;
          for (int64_t j = 0; j < T; ++j) {
            acc += s[static_cast<size_t>(j)] / total * vt[static_cast<size_t>(((b * H + h) * D + d) * T + j)];
          }
          out[static_cast<size_t>(((b * H + h) * T + i) * D + d)] = acc;
        }
      }
    }
  }
  return out;
}

TEST(RelPosAttentionInQueryBlocks, MatchesTheFormulaAndBlocksChangeNoBit) {
  struct Case {
    const char* name;
    int64_t T, L, B;
  };
  // 150 queries make two blocks of 48 and a last one of 54; the longer table is read from its
  // first row on.
  for (const Case& c : {Case{"one batch", 150, 299, 1}, Case{"two batches, longer table", 100, 230, 2}}) {
    SCOPED_TRACE(c.name);
    constexpr int64_t D = 8, H = 2;
    GraphFixture f;
    f.random("qu", {D, c.T, H, c.B}, 1.0f);
    f.random("qv", {D, c.T, H, c.B}, 1.0f);
    f.random("k", {D, c.T, H, c.B}, 1.0f);
    f.random("vt", {c.T, D, H, c.B}, 1.0f);
    f.random("p", {D, c.L, H, 1}, 1.0f);
    ASSERT_TRUE(f.load());
    const float scale = 0.35f;
    ggml_tensor* one = rel_pos_attention_in_query_blocks(f.ctx(), f["qu"], f["qv"], f["k"], f["vt"], f["p"], scale);
    ggml_tensor* blocks =
        rel_pos_attention_in_query_blocks(f.ctx(), f["qu"], f["qv"], f["k"], f["vt"], f["p"], scale, /*block_bytes=*/1);
    // A join of query blocks: two parts whose queries add up to the whole.
    const auto joined = [](const ggml_tensor* t) {
      return t->src[0] != nullptr && t->src[1] != nullptr && t->src[0]->ne[1] + t->src[1]->ne[1] == t->ne[1];
    };
    EXPECT_FALSE(joined(one));
    EXPECT_TRUE(joined(blocks));
    const std::vector<float> got = f.compute(blocks, {one});
    const std::vector<float> whole = GraphFixture::read(one);
    ASSERT_EQ(got.size(), whole.size());
    EXPECT_EQ(std::memcmp(got.data(), whole.data(), got.size() * sizeof(float)), 0);
    const std::vector<double> want =
        rel_pos_reference(GraphFixture::read(f["qu"]), GraphFixture::read(f["qv"]), GraphFixture::read(f["k"]),
                          GraphFixture::read(f["vt"]), GraphFixture::read(f["p"]), D, c.T, H, c.B, c.L, scale);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5 + 1e-4 * std::fabs(want[i])) << i;
  }
}

// The positional scores are read through a view whose rows overlap, as the attention reads them.
TEST(SoftmaxRowsPlus, ShiftedAddendGivesAddThenSoftmaxOnAnyThreadCount) {
  constexpr int64_t T = 37, n = 11, H = 3;
  GraphFixture f;
  f.random("x", {T, n, H}, 3.0f);
  f.random("bd", {T + n - 1, n, H}, 3.0f);
  ASSERT_TRUE(f.load());
  ggml_tensor* bd = f["bd"];
  ggml_tensor* shifted = ggml_view_3d(f.ctx(), bd, T, n, H, bd->nb[1] - bd->nb[0], bd->nb[2], (n - 1) * bd->nb[0]);
  ggml_tensor* fused = softmax_rows_plus(f.ctx(), f["x"], shifted, 0.25f);
  ggml_tensor* apart = ggml_soft_max_ext(f.ctx(), ggml_add(f.ctx(), f["x"], shifted), nullptr, 0.25f, 0.0f);
  std::vector<float> first;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const std::vector<float> got = f.compute(fused, {apart}, threads);
    const std::vector<float> want = GraphFixture::read(apart);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6f * std::max(1e-3f, want[i])) << i;
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << "the thread count changed the result";
  }
}

}  // namespace
