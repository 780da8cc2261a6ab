// Plain multi-head attention (self and cross, with and without a mask, both kernels, and which
// kernel a request takes) against numpy.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/graph_fixture.h"
#include "engine/testing/family_rig.h"

using namespace transcribe;
using velto::engine_testing::GraphFixture;

namespace {

// Whether the graph that computes `t` holds a node of `op`.
bool uses_op(const ggml_tensor* t, ggml_op op, std::set<const ggml_tensor*>* seen = nullptr) {
  std::set<const ggml_tensor*> own;
  if (seen == nullptr) seen = &own;
  if (t == nullptr || !seen->insert(t).second) return false;
  if (t->op == op) return true;
  for (const ggml_tensor* s : t->src) {
    if (uses_op(s, op, seen)) return true;
  }
  return false;
}

TEST(MultiHeadAttention, SelfAndCrossWithMasksMatchNumpy) {
  struct Case {
    const char* name;
    int64_t n, m;  // queries, keys (m = 0: self-attention)
    bool causal;   // mask the future (self) or the last two keys (cross)
    bool biases;
    bool flash;
  } cases[] = {
      {"self", 5, 0, false, true, false},          {"self flash", 5, 0, false, true, true},
      {"self causal", 6, 0, true, true, false},    {"self causal flash", 6, 0, true, true, true},
      {"cross", 3, 7, false, true, false},         {"cross masked flash", 3, 7, true, true, true},
      {"cross masked", 4, 9, true, false, false},  {"one query", 1, 8, false, true, true},
      // A prompt pass's many queries: the fused kernel asked for, the packed products taken.
      {"many queries causal, fused asked", 40, 0, true, true, true},
      {"many queries cross masked, fused asked", 40, 50, true, false, true},
  };
  const int64_t d = 16;
  const int32_t H = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t m = c.m > 0 ? c.m : c.n;
    GraphFixture f;
    f.random("x", {d, c.n}, 1.0f);
    if (c.m > 0) f.random("src", {d, c.m}, 1.0f);
    for (const char* w : {"q_w", "k_w", "v_w", "out_w"}) f.random(w, {d, d});
    if (c.biases) {
      for (const char* b : {"q_b", "v_b", "out_b"}) f.random(b, {d}, 0.2f);
    }
    if (c.causal) {
      std::vector<float> mask(static_cast<size_t>(m * c.n), 0.0f);
      for (int64_t i = 0; i < c.n; ++i) {
        for (int64_t j = 0; j < m; ++j) {
          const bool blocked = c.m > 0 ? j >= m - 2 : j > i;
          if (blocked) mask[static_cast<size_t>(i * m + j)] = -1e9f;
        }
      }
      f.values("mask", {m, c.n}, mask);
    }
    ASSERT_TRUE(f.load());
    MhaWeights w{.q_w = f["q_w"], .q_b = f.opt("q_b"), .k_w = f["k_w"], .v_w = f["v_w"], .v_b = f.opt("v_b"),
                 .out_w = f["out_w"], .out_b = f.opt("out_b")};
    ggml_tensor* src = c.m > 0 ? f["src"] : f["x"];
    ggml_tensor* y = multi_head_attention(f.ctx(), f["x"], src, w, H, f.opt("mask"), c.flash);
    ASSERT_EQ(y->ne[0], d);
    ASSERT_EQ(y->ne[1], c.n);
    // The fused kernel for few queries only (one takes the decode step's own) where the packed
    // kernel runs the products.
    const bool fused = uses_op(y, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(fused, c.flash && c.n > 1 && !packed_products_for_rows(c.n)) << "fused kernel taken";
    const double tol = fused ? 3e-3 : 1e-4;
    EXPECT_CLOSE(f.compute(y), f.reference("mha", {{"n_heads", std::to_string(H)}}), tol, tol);
  }
}

// Keys padded for the tiled kernels give the unpadded attention: the padded keys get no weight,
// a batch's own key mask still applies, and the key count lands on the tile width.
TEST(TiledKeys, PaddedAttentionEqualsTheUnpadded) {
  struct Case {
    int64_t T;
    bool masked;  // a second utterance whose last two keys are hidden
  } cases[] = {{5, false}, {8, false}, {13, false}, {13, true}, {3, true}};
  const int64_t D = 4, H = 2, B = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "T=" << c.T << (c.masked ? " masked" : ""));
    GraphFixture f;
    f.random("q", {D, c.T, H, B}, 1.0f);
    f.random("k", {D, c.T, H, B}, 1.0f);
    f.random("v", {c.T, D, H, B}, 1.0f);
    if (c.masked) {
      std::vector<float> mask(static_cast<size_t>(c.T * B), 0.0f);
      mask[static_cast<size_t>(2 * c.T - 1)] = mask[static_cast<size_t>(2 * c.T - 2)] = -1e30f;
      f.values("mask", {c.T, 1, 1, B}, mask);
    }
    ASSERT_TRUE(f.load());
    auto attend = [&](ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask) {
      ggml_tensor* s = ggml_mul_mat(f.ctx(), k, f["q"]);
      if (mask != nullptr) s = ggml_add(f.ctx(), s, mask);
      return ggml_mul_mat(f.ctx(), v, ggml_soft_max_ext(f.ctx(), s, nullptr, 0.5f, 0.0f));
    };
    const TiledKeys keys = pad_keys_to_tiles(f.ctx(), f["k"], f["v"], f.opt("mask"));
    EXPECT_EQ(keys.k->ne[1] % kKeyTileWidth, 0);
    EXPECT_EQ(keys.v->ne[0], keys.k->ne[1]);
    EXPECT_LT(keys.k->ne[1] - c.T, kKeyTileWidth);
    ggml_tensor* plain = attend(f["k"], f["v"], f.opt("mask"));
    const std::vector<float> got = f.compute(attend(keys.k, keys.v, keys.mask), {plain});
    EXPECT_CLOSE(got, GraphFixture::read(plain), 1e-6, 1e-5);
  }
}

// Keys stay as they are where the packed kernel takes the products, and are padded to whole
// tiles where ggml's kernels take them (few queries, or the packed kernel switched off).
TEST(KeysForScoreProducts, PadOnlyForGgmlsKernels) {
  GraphFixture f;
  f.random("k", {8, 37, 2, 1}, 1.0f);
  f.random("v", {37, 8, 2, 1}, 1.0f);
  ASSERT_TRUE(f.load());
  const TiledKeys many = keys_for_score_products(f.ctx(), f["k"], f["v"], nullptr, 37);
  const TiledKeys few = keys_for_score_products(f.ctx(), f["k"], f["v"], nullptr, 31);
  EXPECT_EQ(many.k->ne[1], packed_products_for_rows(37) ? 37 : 40);
  EXPECT_EQ(few.k->ne[1], 40);
  EXPECT_EQ(few.v->ne[0], 40);
  ASSERT_NE(few.mask, nullptr);
  const velto::engine_testing::ScopedEnv off("TRANSCRIBE_NO_PACKED_MATMUL", "1");
  EXPECT_EQ(keys_for_score_products(f.ctx(), f["k"], f["v"], nullptr, 37).k->ne[1], 40);
}

// Queries in blocks give exactly what one block gives, with a key mask that differs per batch.
TEST(AttentionInQueryBlocks, BlocksGiveTheValuesOfOneBlock) {
  constexpr int64_t D = 8, T = 100, H = 2, B = 2;
  GraphFixture f;
  f.random("q", {D, T, H, B}, 1.0f);
  f.random("k", {D, T, H, B}, 1.0f);
  f.random("v", {T, D, H, B}, 1.0f);
  std::vector<float> mask(static_cast<size_t>(T * B), 0.0f);
  for (int64_t t = 90; t < T; ++t) mask[static_cast<size_t>(T + t)] = -1e30f;  // the second batch is shorter
  f.values("mask", {T, 1, 1, B}, mask);
  ASSERT_TRUE(f.load());
  ggml_tensor* one = attention_in_query_blocks(f.ctx(), f["q"], f["k"], f["v"], f["mask"], 0.3f);
  ggml_tensor* blocks = attention_in_query_blocks(f.ctx(), f["q"], f["k"], f["v"], f["mask"], 0.3f, /*block_bytes=*/1);
  // A join of query blocks: two parts whose queries add up to the whole.
  const auto joined = [](const ggml_tensor* t) {
    return t->src[0] != nullptr && t->src[1] != nullptr && t->src[0]->ne[1] + t->src[1]->ne[1] == t->ne[1];
  };
  EXPECT_FALSE(joined(one));
  EXPECT_TRUE(joined(blocks));
  const std::vector<float> got = f.compute(blocks, {one});
  const std::vector<float> want = GraphFixture::read(one);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
}

}  // namespace
