// Plain multi-head attention (self and cross, with and without a mask, both kernels, and which
// kernel a request takes) against numpy.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/graph_fixture.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/softmax_rows.h"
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
    // Few queries take the decode step's own kernel where the CPU has it, many the packed
    // products; ggml's fused kernel is left for a CPU with neither.
    const bool fused = uses_op(y, GGML_OP_FLASH_ATTN_EXT);
    const bool few = c.flash && !packed_products_for_rows(c.n);
    EXPECT_EQ(fused, few && c.n > 1 && !packed_matmul_supported()) << "fused kernel taken";
    if ((few || c.n == 1) && packed_matmul_supported()) {
      EXPECT_TRUE(uses_op(y, GGML_OP_CUSTOM)) << "no decode kernel";
    }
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
// Scores made a lane, some heads or some queries at a time give every value of one block: the
// bound decides which, and the output is the join of the parts along that axis.
TEST(AttentionInQueryBlocks, BlocksGiveTheValuesOfOneBlock) {
  constexpr int64_t D = 8, T = 100;
  constexpr size_t kPlane = T * T * sizeof(float);  // one head's scores in one lane
  struct Case {
    const char* name;
    int64_t H, B;
    size_t block_bytes;
    int joined_along;  // the axis of the output's last join, 0 for none
  } cases[] = {
      {"lanes, then heads, then queries", 2, 2, 1, 3},
      {"a lane's heads at once", 3, 2, 3 * kPlane, 3},
      {"two heads at a time", 5, 1, 2 * kPlane, 2},
      {"queries of one head", 1, 1, kPlane / 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    f.random("q", {D, T, c.H, c.B}, 1.0f);
    f.random("k", {D, T, c.H, c.B}, 1.0f);
    f.random("v", {T, D, c.H, c.B}, 1.0f);
    std::vector<float> mask(static_cast<size_t>(T * c.B), 0.0f);
    for (int64_t t = 90; t < T; ++t) mask[static_cast<size_t>((c.B - 1) * T + t)] = -1e30f;  // the last lane is shorter
    f.values("mask", {T, 1, 1, c.B}, mask);
    ASSERT_TRUE(f.load());
    ggml_tensor* one = attention_in_query_blocks(f.ctx(), f["q"], f["k"], f["v"], f["mask"], 0.3f, size_t{1} << 30);
    ggml_tensor* blocks = attention_in_query_blocks(f.ctx(), f["q"], f["k"], f["v"], f["mask"], 0.3f, c.block_bytes);
    // A join of two parts whose extents along the axis add up to the whole.
    const auto joined = [](const ggml_tensor* t, int axis) {
      return t->src[0] != nullptr && t->src[1] != nullptr && t->src[0]->ne[axis] + t->src[1]->ne[axis] == t->ne[axis];
    };
    for (int axis = 1; axis <= 3; ++axis) {
      EXPECT_FALSE(joined(one, axis)) << axis;
      EXPECT_EQ(joined(blocks, axis), axis == c.joined_along) << axis;
    }
    const std::vector<float> got = f.compute(blocks, {one});
    const std::vector<float> want = GraphFixture::read(one);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
  }
}

// However long the input, the blocks stay at most kMaxQueryBlocks, whole tiles each, and cover
// every query once: a graph's node count is bounded by its model, not by the square of its input.
TEST(QueryBlocks, AVeryLongInputHasNoMoreThanTheCapOfBlocks) {
  struct Case {
    const char* what;
    int64_t T_q, row_bytes;
  } cases[] = {
      {"an encoder's minute", 750, 750 * 16},
      {"a long recording's scores", 400000, 400000 * 32},
      {"rows as large as the bound", 2000000, int64_t{20} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto blocks = query_blocks(c.T_q, c.row_bytes, kAttentionHeadBlockBytes);
    ASSERT_FALSE(blocks.empty());
    EXPECT_LE(static_cast<int64_t>(blocks.size()), kMaxQueryBlocks);
    int64_t next = 0;
    for (const auto& [first, n] : blocks) {
      EXPECT_EQ(first, next);
      EXPECT_GT(n, 0);
      next = first + n;
    }
    EXPECT_EQ(next, c.T_q);
  }
}

// The softmax that writes the value product's panels itself against the softmax and product as
// two nodes: the same sums bit for bit, for values per head and lane, one value matrix for every
// row, query counts that leave a panel part full, a relative-position term read through a view
// whose rows overlap, and a few rows (whose product, on a CPU with the few-row kernel, reads the
// probabilities themselves). A CPU with AVX-512 also takes the AVX2 tiles' way.
TEST(SoftmaxTimesValues, PanelsGiveTheTwoNodesSumsExactly) {
  if (!packed_products_for_rows(96)) GTEST_SKIP() << "no packed products";
  struct Case {
    const char* name;
    int64_t keys, rows, D, H, B;
    bool add;
  } cases[] = {
      {"values per head and lane", 37, 100, 16, 3, 2, false},
      {"one value matrix", 64, 130, 24, 1, 1, false},
      {"a relative-position term", 29, 97, 8, 2, 1, true},
      {"few rows", 40, 33, 8, 2, 1, false},
  };
  ASSERT_FALSE(packed_few_rows_kernel(97)) << "the cases of many rows must not reach the few-row kernel";
  struct RestoreTiles {
    ~RestoreTiles() { packed_matmul_avx2_only_for_tests(false); }
  } restore;
  for (const bool avx2_only : {false, true}) {
    if (avx2_only && !packed_matmul_wide_tile()) break;
    packed_matmul_avx2_only_for_tests(avx2_only);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (avx2_only ? ", AVX2 tiles" : ""));
      // The probabilities go straight into panels unless the few-row kernel takes the product.
      const bool want_fused = !packed_few_rows_kernel(c.rows);
      GraphFixture f;
      f.random("scores", {c.keys, c.rows, c.H, c.B}, 3.0f);
      f.random("v", {c.keys, c.D, c.H, c.B}, 1.0f);
      f.random("bd", {c.keys + c.rows - 1, c.rows, c.H, c.B}, 2.0f);
      ASSERT_TRUE(f.load());
      ggml_tensor* add = nullptr;
      if (c.add) {
        ggml_tensor* bd = f["bd"];
        add = ggml_view_4d(f.ctx(), bd, c.keys, c.rows, c.H, c.B, bd->nb[1] - bd->nb[0], bd->nb[2], bd->nb[3],
                           (c.rows - 1) * bd->nb[0]);
      }
      ggml_tensor* fused = softmax_times_values(f.ctx(), f["scores"], add, f["v"], 0.4f);
      ggml_tensor* probs = add != nullptr ? softmax_rows_plus(f.ctx(), f["scores"], add, 0.4f)
                                          : softmax_rows(f.ctx(), f["scores"], 0.4f);
      ggml_tensor* two = mul_mat_rows(f.ctx(), f["v"], probs);
      // Fused, the product's input is the panels (one flat run) the softmax wrote from the scores.
      const ggml_tensor* input = fused->src[1];
      EXPECT_EQ(input != nullptr && input->src[0] == f["scores"] && input->ne[0] != c.keys, want_fused);
      ASSERT_EQ(ggml_nelements(fused), c.D * c.rows * c.H * c.B);
      for (int threads : {1, 5}) {
        SCOPED_TRACE(threads);
        const std::vector<float> got = f.compute(fused, {two}, threads);
        const std::vector<float> want = GraphFixture::read(two);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
      }
    }
  }
}
}  // namespace

namespace {

// A prompt chunk long enough that its scores are made in query blocks: against a double softmax,
// with and without the causal promise (whose products leave out the keys a block cannot see),
// one lane (mask blocks are views) and two (mask blocks are copies of each lane's rows).
TEST(AttentionCore, APromptsQueryBlocksMatchADoubleSoftmax) {
  if (!packed_products_for_rows(96)) GTEST_SKIP() << "no packed products";
  struct Case {
    const char* name;
    int64_t H, L;
    bool promise;
  } cases[] = {
      {"one lane, causal promise", 72, 1, true},
      {"two lanes, causal promise", 36, 2, true},
      {"two lanes, no promise", 36, 2, false},
  };
  // 400 x 72 keys' scores a query: 115 KB, so blocks of 144 queries.
  constexpr int64_t D = 8, H_kv = 4, n_q = 300, n_kv = 400, past = n_kv - n_q;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_init_params ip{size_t{256} << 20, nullptr, false};
    ggml_context_ptr ctx(ggml_init(ip));
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, D, n_q, c.H, c.L);
    ggml_tensor* k = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, D, n_kv, H_kv, c.L);
    ggml_tensor* v = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, D, n_kv, H_kv, c.L);
    for (int64_t i = 0; i < ggml_nelements(q); ++i) static_cast<float*>(q->data)[i] = dist(rng);
    for (ggml_tensor* t : {k, v}) {
      for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(dist(rng));
    }
    // Causal from key `past` on, and in the second lane every third key hidden too.
    ggml_tensor* mask = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, n_kv, n_q, 1, c.L);
    for (int64_t l = 0; l < c.L; ++l) {
      for (int64_t i = 0; i < n_q; ++i) {
        for (int64_t j = 0; j < n_kv; ++j) {
          const bool hidden = j > past + i || (l == 1 && j % 3 == 1);
          static_cast<ggml_fp16_t*>(mask->data)[(l * n_q + i) * n_kv + j] =
              ggml_fp32_to_fp16(hidden ? -std::numeric_limits<float>::infinity() : 0.0f);
        }
      }
    }
    const float scale = 0.35f;
    ggml_tensor* out = attention_core(ctx.get(), q, k, v, mask, scale, true, c.promise ? past : -1);
    ASSERT_FALSE(uses_op(out, GGML_OP_FLASH_ATTN_EXT));
    ASSERT_EQ(out->ne[0], D);
    ASSERT_EQ(out->ne[1], c.H);
    ASSERT_EQ(out->ne[2], n_q);
    ASSERT_EQ(out->ne[3], c.L);
    ggml_cgraph* g = ggml_new_graph_custom(ctx.get(), 4096, false);
    ggml_build_forward_expand(g, out);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, 4), GGML_STATUS_SUCCESS);
    const float* o = static_cast<const float*>(out->data);
    for (int64_t l = 0; l < c.L; ++l) {
      // Every query (a block's last sees its own key only if the block reads it), every fifth head.
      for (int64_t h = 0; h < c.H; h += 5) {
        const int64_t hk = h / (c.H / H_kv);
        for (int64_t i = 0; i < n_q; ++i) {
          std::vector<double> w(static_cast<size_t>(n_kv));
          double top = -std::numeric_limits<double>::infinity(), total = 0;
          for (int64_t j = 0; j < n_kv; ++j) {
            double s = 0;
            for (int64_t d = 0; d < D; ++d) {
              s += double(GraphFixture::element(q, d, i, h, l)) * GraphFixture::element(k, d, j, hk, l);
            }
            w[static_cast<size_t>(j)] = s * scale + GraphFixture::element(mask, j, i, 0, l);
            top = std::max(top, w[static_cast<size_t>(j)]);
          }
          for (double& x : w) total += (x = std::exp(x - top));
          for (int64_t d = 0; d < D; ++d) {
            double want = 0;
            for (int64_t j = 0; j < n_kv; ++j) {
              want += w[static_cast<size_t>(j)] * GraphFixture::element(v, d, j, hk, l);
            }
            ASSERT_NEAR(o[((l * n_q + i) * c.H + h) * D + d], want / total, 2e-5)
                << "lane " << l << " head " << h << " query " << i << " dim " << d;
          }
        }
      }
    }
  }
}

// Long requests keep few blocks: a block costs the graph about ten nodes, and an encoder of 32
// layers over a minute of frames outgrew its graph in 31 blocks a layer. A fused request whose
// capped blocks would hold large scores takes the fused kernel; an unfused one grows its blocks.
TEST(AttentionCore, LongRequestsKeepTheirBlocksFew) {
  if (!packed_products_for_rows(96)) GTEST_SKIP() << "no packed products";
  struct Case {
    const char* name;
    int64_t n, H;
    bool flash, fused;
    int64_t min_blocks;
  } cases[] = {
      {"a prompt chunk, 16 heads", 2048, 16, true, false, 8},
      {"a prompt chunk, 32 heads", 2048, 32, true, false, 8},
      {"a minute of encoder frames, fused asked", 3000, 32, true, true, 0},
      {"a minute of encoder frames, unfused", 3000, 32, false, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_init_params ip{ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(8192, false), nullptr, true};
    ggml_context_ptr ctx(ggml_init(ip));
    ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 64, c.n, c.H, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 64, c.n, 8, 1);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, c.n, c.n);
    ggml_tensor* out = attention_core(ctx.get(), q, k, k, mask, 0.125f, c.flash);
    ggml_cgraph* g = ggml_new_graph_custom(ctx.get(), 8192, false);
    ggml_build_forward_expand(g, out);
    int64_t softmaxes = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
      const ggml_op op = ggml_graph_node(g, i)->op;
      softmaxes += op == GGML_OP_SOFT_MAX || op == GGML_OP_MAP_CUSTOM2;
    }
    EXPECT_EQ(uses_op(out, GGML_OP_FLASH_ATTN_EXT), c.fused);
    if (!c.fused) {
      EXPECT_GE(softmaxes, c.min_blocks);
      EXPECT_LE(softmaxes, 16);
    }
  }
}

}  // namespace
