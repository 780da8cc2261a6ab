// Attention of one or a few queries over a cache against a double-precision softmax, with grouped
// heads, lanes, cache views, masks (one lane wholly masked, a row of its own for each query), F16
// and F32 caches and caches long enough to be cut into pieces, on several thread counts; the same
// bits whatever the view's hidden tail, whichever queries come with a query and with AVX-512 or
// without; and attention_core's choice of it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/attention.h"
#include "engine/blocks/decode_attention.h"
#include "engine/blocks/graph_fixture.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/testing/normal_fill.h"

using namespace transcribe;

namespace {

struct DaCase {
  const char* name;
  int64_t D, H, H_kv, L, n_kv, capacity;  // the cache holds `capacity` rows; the view reads n_kv
  bool f16, mask, lane1_masked;
  // With a mask: the keys from here on are hidden, as in a step graph's cache; query i sees i
  // keys more, as in a verify's.
  int64_t open_keys = 0;
  int64_t n_q = 1;
};

constexpr auto da_value = velto::engine_testing::GraphFixture::element;

TEST(DecodeAttention, MatchesADoubleSoftmaxOnAnyThreadCount) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA/F16C";
  const DaCase cases[] = {
      {"grouped heads, two lanes, masked, f16 cache view", 64, 4, 2, 2, 37, 50, true, true, false},
      {"odd head width, f32 cache, no mask", 52, 3, 3, 1, 9, 9, false, false, false},
      {"one key, a width that is no multiple of eight", 12, 2, 1, 1, 1, 4, true, false, false},
      {"a lane with every key masked out", 24, 2, 2, 2, 11, 16, true, true, true},
      {"a step graph's cache: full head width, pairs of heads, the tail hidden", 128, 16, 8, 1, 61, 64, true, true,
       false, 29},
      {"f32 cache, odd width, hidden tail", 20, 4, 1, 2, 40, 40, false, true, false, 17},
      // Longer than one sweep of the keys, whole vectors and a part carried from sweep to sweep.
      {"a long f16 cache of odd width", 20, 4, 2, 1, 1301, 1301, true, true, false},
      {"a long f32 cache, one head", 36, 1, 1, 1, 1100, 1100, false, false, false},
      // Heads summed in groups of at most four: 4 + 3, 4 + 4, and three with a part vector.
      {"seven heads to a KV head", 24, 14, 2, 1, 77, 80, true, true, false},
      {"eight heads to a KV head, f32", 16, 8, 1, 2, 45, 45, false, true, false},
      {"three heads to a KV head, odd width", 21, 6, 2, 1, 50, 50, true, true, false, 41},
      {"a long cache, a lane wholly masked, the tail hidden", 32, 4, 2, 2, 300, 320, true, true, true, 203},
      // Every count of values after the last whole vector of a row.
      {"f16 width 9", 9, 2, 1, 1, 19, 19, true, true, false},
      {"f16 width 18", 18, 2, 1, 1, 19, 19, true, true, false},
      {"f16 width 27", 27, 2, 1, 1, 19, 19, true, true, false},
      {"f16 width 13", 13, 2, 1, 1, 19, 19, true, true, false},
      {"f16 width 30", 30, 2, 1, 1, 19, 19, true, true, false},
      {"f16 width 39", 39, 2, 1, 1, 19, 19, true, true, false},
      {"f32 width 17", 17, 2, 1, 1, 19, 19, false, true, false},
      {"f32 width 10", 10, 2, 1, 1, 19, 19, false, true, false},
      {"f32 width 11", 11, 2, 1, 1, 19, 19, false, true, false},
      {"f32 width 13", 13, 2, 1, 1, 19, 19, false, true, false},
      {"f32 width 14", 14, 2, 1, 1, 19, 19, false, true, false},
      {"f32 width 15", 15, 2, 1, 1, 19, 19, false, true, false},
      // Several queries: a verify's nine over a long cache, its tail hidden; two lanes, one wholly
      // masked; queries without a mask over a single piece (so the threads share them out); the
      // most the kernel takes.
      {"a verify's nine queries", 128, 8, 2, 1, 300, 320, true, true, false, 200, 9},
      {"five queries, two lanes, one masked", 24, 4, 2, 2, 150, 160, true, true, true, 90, 5},
      {"two queries, f32, odd width, no mask", 20, 6, 3, 1, 40, 40, false, false, false, 0, 2},
      {"the most queries, one KV head", 16, 2, 1, 1, 70, 70, true, true, false, 30, 32},
  };
  for (const DaCase& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_init_params ip{size_t{8} << 20, nullptr, false};
    ggml_context_ptr ctx(ggml_init(ip));
    velto::engine_testing::NormalFill fill(5);
    const ggml_type ct = c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.D, c.n_q, c.H, c.L);
    ggml_tensor* kc = ggml_new_tensor_4d(ctx.get(), ct, c.D, c.capacity, c.H_kv, c.L);
    ggml_tensor* vc = ggml_new_tensor_4d(ctx.get(), ct, c.D, c.capacity, c.H_kv, c.L);
    for (ggml_tensor* t : {q, kc, vc}) fill(t);
    ggml_tensor* k = ggml_view_4d(ctx.get(), kc, c.D, c.n_kv, c.H_kv, c.L, kc->nb[1], kc->nb[2], kc->nb[3], 0);
    ggml_tensor* v = ggml_view_4d(ctx.get(), vc, c.D, c.n_kv, c.H_kv, c.L, vc->nb[1], vc->nb[2], vc->nb[3], 0);
    ggml_tensor* mask = nullptr;
    if (c.mask) {
      mask = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, c.n_kv, c.n_q, 1, c.L);
      for (int64_t l = 0; l < c.L; ++l) {
        for (int64_t i = 0; i < c.n_q; ++i) {
          for (int64_t t = 0; t < c.n_kv; ++t) {
            const bool hidden =
                (c.lane1_masked && l == 1) || t % 3 == 2 || (c.open_keys > 0 && t >= c.open_keys + i);
            const float bias = 0.25f * static_cast<float>(t % 2) + 0.5f * static_cast<float>(i % 3);
            static_cast<ggml_fp16_t*>(mask->data)[(l * c.n_q + i) * c.n_kv + t] =
                ggml_fp32_to_fp16(hidden ? -std::numeric_limits<float>::infinity() : bias);
          }
        }
      }
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    // attention_core hands as many queries as the kernel's most to the packed products.
    ggml_tensor* out = c.n_q < kDecodeAttentionMaxQueries ? attention_core(ctx.get(), q, k, v, mask, scale, true)
                                                          : decode_attention(ctx.get(), q, k, v, mask, scale);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ((out->op == GGML_OP_RESHAPE ? out->src[0] : out)->op, GGML_OP_CUSTOM)
        << "attention_core did not take the kernel";
    ASSERT_EQ(out->ne[0], c.D);
    ASSERT_EQ(out->ne[1], c.H);
    ASSERT_EQ(out->ne[2], c.n_q);
    ASSERT_EQ(out->ne[3], c.L);
    std::vector<float> first;
    for (int threads : {1, 3, 6, 16}) {
      SCOPED_TRACE(threads);
      ggml_cgraph* g = ggml_new_graph(ctx.get());
      ggml_build_forward_expand(g, out);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, threads), GGML_STATUS_SUCCESS);
      const float* o = static_cast<const float*>(out->data);
      for (int64_t l = 0; l < c.L; ++l) {
        for (int64_t row = 0; row < c.n_q * c.H; ++row) {
          const int64_t i = row / c.H, h = row % c.H, hk = h / (c.H / c.H_kv);
          std::vector<double> w(static_cast<size_t>(c.n_kv));
          double top = -std::numeric_limits<double>::infinity();
          for (int64_t t = 0; t < c.n_kv; ++t) {
            double s = 0;
            for (int64_t d = 0; d < c.D; ++d) s += double(da_value(q, d, i, h, l)) * da_value(k, d, t, hk, l);
            s *= scale;
            if (mask != nullptr) s += da_value(mask, t, i, 0, l);
            w[static_cast<size_t>(t)] = s;
            top = std::max(top, s);
          }
          double total = 0;
          for (double& x : w) total += (x = std::isinf(top) ? 0.0 : std::exp(x - top));
          for (int64_t d = 0; d < c.D; ++d) {
            double want = 0;
            for (int64_t t = 0; t < c.n_kv; ++t) want += w[static_cast<size_t>(t)] * da_value(v, d, t, hk, l);
            if (total > 0) want /= total;
            ASSERT_NEAR(o[(l * c.n_q * c.H + row) * c.D + d], want, 2e-5)
                << "lane " << l << " query " << i << " head " << h << " dim " << d;
          }
        }
      }
      std::vector<float> got(o, o + ggml_nelements(out));
      if (first.empty()) first = got;
      EXPECT_EQ(got, first) << "the thread count changed the result";
    }
  }
}

// A decode loop's view grows with its cache, the keys past those written hidden by the mask; the
// keys are cut into pieces and the pieces joined, and none of that may change a bit of a step's
// result.
TEST(DecodeAttention, AHiddenTailAndTheThreadCountLeaveTheResultAsItIs) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA/F16C";
  constexpr int64_t D = 64, H = 8, H_kv = 2, capacity = 700, written = 389;
  ggml_init_params ip{size_t{16} << 20, nullptr, false};
  ggml_context_ptr ctx(ggml_init(ip));
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, D, 1, H, 1);
  ggml_tensor* kc = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, D, capacity, H_kv);
  ggml_tensor* vc = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, D, capacity, H_kv);
  for (int64_t i = 0; i < ggml_nelements(q); ++i) static_cast<float*>(q->data)[i] = dist(rng);
  for (ggml_tensor* t : {kc, vc}) {
    for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(dist(rng));
  }
  std::vector<float> first;
  for (int64_t n_kv : {written, int64_t{448}, capacity}) {
    SCOPED_TRACE(n_kv);
    ggml_tensor* k = ggml_view_3d(ctx.get(), kc, D, n_kv, H_kv, kc->nb[1], kc->nb[2], 0);
    ggml_tensor* v = ggml_view_3d(ctx.get(), vc, D, n_kv, H_kv, vc->nb[1], vc->nb[2], 0);
    ggml_tensor* mask = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, n_kv, 1, 1, 1);
    for (int64_t t = 0; t < n_kv; ++t) {
      static_cast<ggml_fp16_t*>(mask->data)[t] =
          ggml_fp32_to_fp16(t < written ? 0.0f : -std::numeric_limits<float>::infinity());
    }
    ggml_tensor* out = decode_attention(ctx.get(), q, k, v, mask, 0.125f);
    ASSERT_NE(out, nullptr);
    for (int threads : {1, 4, 7, 16}) {
      SCOPED_TRACE(threads);
      ggml_cgraph* g = ggml_new_graph(ctx.get());
      ggml_build_forward_expand(g, out);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, threads), GGML_STATUS_SUCCESS);
      const float* o = static_cast<const float*>(out->data);
      std::vector<float> got(o, o + ggml_nelements(out));
      if (first.empty()) first = got;
      ASSERT_EQ(got, first);
    }
  }
}

// A verify's queries are a run of decode steps' queries: each must get the bits a step of its own
// would, whatever the thread count, or a speculative pass would not give the greedy one's text.
TEST(DecodeAttention, AQueryGetsTheSameBitsWhicheverQueriesComeWithIt) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA/F16C";
  constexpr int64_t D = 64, H = 8, H_kv = 2, n_kv = 260, n_q = 9, past = 150;
  ggml_init_params ip{size_t{16} << 20, nullptr, false};
  ggml_context_ptr ctx(ggml_init(ip));
  std::mt19937 rng(17);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, D, n_q, H, 1);
  ggml_tensor* k = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, D, n_kv, H_kv);
  ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, D, n_kv, H_kv);
  ggml_tensor* mask = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, n_kv, n_q);
  for (int64_t i = 0; i < ggml_nelements(q); ++i) static_cast<float*>(q->data)[i] = dist(rng);
  for (ggml_tensor* t : {k, v}) {
    for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(dist(rng));
  }
  for (int64_t i = 0; i < n_q; ++i) {
    for (int64_t t = 0; t < n_kv; ++t) {
      static_cast<ggml_fp16_t*>(mask->data)[i * n_kv + t] =
          ggml_fp32_to_fp16(t <= past + i ? 0.0f : -std::numeric_limits<float>::infinity());
    }
  }
  ggml_tensor* all = decode_attention(ctx.get(), q, k, v, mask, 0.125f);
  ASSERT_NE(all, nullptr);
  std::vector<ggml_tensor*> alone;
  for (int64_t i = 0; i < n_q; ++i) {
    ggml_tensor* qi = ggml_view_4d(ctx.get(), q, D, 1, H, 1, q->nb[1], q->nb[2], q->nb[3], i * q->nb[1]);
    ggml_tensor* mi = ggml_view_2d(ctx.get(), mask, n_kv, 1, mask->nb[1], i * mask->nb[1]);
    alone.push_back(decode_attention(ctx.get(), qi, k, v, mi, 0.125f));
    ASSERT_NE(alone.back(), nullptr);
  }
  for (int threads : {1, 5, 16}) {
    SCOPED_TRACE(threads);
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, all);
    for (ggml_tensor* t : alone) ggml_build_forward_expand(g, t);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, threads), GGML_STATUS_SUCCESS);
    for (int64_t i = 0; i < n_q; ++i) {
      const float* together = static_cast<const float*>(all->data) + i * H * D;
      const float* own = static_cast<const float*>(alone[static_cast<size_t>(i)]->data);
      ASSERT_EQ(std::vector<float>(together, together + H * D), std::vector<float>(own, own + H * D)) << "query " << i;
    }
  }
}

// On a CPU with AVX-512 the kernel scores and sums with its wider registers; a CPU without them
// must get the same bits. Each head count of a KV head a step meets (one to four, and a verify's
// many), F16 and F32 caches, a width that leaves a tail of eight values, a short last run of keys.
TEST(DecodeAttention, AVX512GivesTheSameBitsAsAVX2) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA/F16C";
  struct Case {
    int64_t D, group, n_q;
    bool f16;
  };
  const Case cases[] = {{128, 1, 1, true}, {128, 2, 1, true}, {72, 3, 1, false}, {128, 4, 1, true},
                        {128, 4, 1, false}, {64, 2, 9, true}};
  constexpr int64_t H_kv = 2, n_kv = 197;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "D " << c.D << " group " << c.group << " queries " << c.n_q);
    const int64_t H = H_kv * c.group;
    ggml_init_params ip{size_t{16} << 20, nullptr, false};
    ggml_context_ptr ctx(ggml_init(ip));
    velto::engine_testing::NormalFill fill(23);
    const ggml_type ct = c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.D, c.n_q, H, 1);
    ggml_tensor* k = ggml_new_tensor_3d(ctx.get(), ct, c.D, n_kv, H_kv);
    ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), ct, c.D, n_kv, H_kv);
    for (ggml_tensor* t : {q, k, v}) fill(t);
    ggml_tensor* out = decode_attention(ctx.get(), q, k, v, nullptr, 0.1f);
    ASSERT_NE(out, nullptr);
    std::vector<float> wide;
    for (bool avx512 : {true, false}) {
      decode_attention_allow_avx512(avx512);
      ggml_cgraph* g = ggml_new_graph(ctx.get());
      ggml_build_forward_expand(g, out);
      const ggml_status status = ggml_graph_compute_with_ctx(ctx.get(), g, 3);
      decode_attention_allow_avx512(true);
      ASSERT_EQ(status, GGML_STATUS_SUCCESS);
      const float* o = static_cast<const float*>(out->data);
      std::vector<float> got(o, o + ggml_nelements(out));
      if (avx512) {
        wide = got;
      } else {
        EXPECT_EQ(got, wide);
      }
    }
  }
}

// A key the mask hides may be a cache row not written yet, whatever its bits: the result is that of
// a zero row there.
TEST(DecodeAttention, HiddenKeysOfAnyValueWeighNothing) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA/F16C";
  constexpr int64_t D = 16, H = 4, H_kv = 2, n_kv = 40, n_q = 2;
  ggml_init_params ip{size_t{4} << 20, nullptr, false};
  ggml_context_ptr ctx(ggml_init(ip));
  std::mt19937 rng(23);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, D, n_q, H, 1);
  ggml_tensor* mask = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, n_kv, n_q);
  for (int64_t i = 0; i < ggml_nelements(q); ++i) static_cast<float*>(q->data)[i] = dist(rng);
  const auto hidden = [](int64_t t) { return t == 5 || t == 17 || t == 18 || t >= 33; };
  for (int64_t i = 0; i < n_q; ++i) {
    for (int64_t t = 0; t < n_kv; ++t) {
      static_cast<ggml_fp16_t*>(mask->data)[i * n_kv + t] =
          ggml_fp32_to_fp16(hidden(t) ? -std::numeric_limits<float>::infinity() : 0.0f);
    }
  }
  std::vector<float> results[2];
  for (int filled = 0; filled < 2; ++filled) {
    ggml_tensor* k = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, D, n_kv, H_kv);
    ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, D, n_kv, H_kv);
    std::mt19937 values(29);
    for (ggml_tensor* t : {k, v}) {
      for (int64_t h = 0; h < H_kv; ++h) {
        for (int64_t key = 0; key < n_kv; ++key) {
          for (int64_t d = 0; d < D; ++d) {
            const float x = dist(values);
            const float hidden_value = filled != 0 ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
            static_cast<ggml_fp16_t*>(t->data)[(h * n_kv + key) * D + d] =
                ggml_fp32_to_fp16(hidden(key) ? hidden_value : x);
          }
        }
      }
    }
    ggml_tensor* out = decode_attention(ctx.get(), q, k, v, mask, 0.25f);
    ASSERT_NE(out, nullptr);
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, out);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, 3), GGML_STATUS_SUCCESS);
    const float* o = static_cast<const float*>(out->data);
    results[filled].assign(o, o + ggml_nelements(out));
  }
  for (float x : results[1]) ASSERT_TRUE(std::isfinite(x));
  EXPECT_EQ(results[1], results[0]);
}

TEST(DecodeAttention, TooManyQueriesAndUnfitMasksKeepGgmlsGraphs) {
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_tensor* many = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 16, kDecodeAttentionMaxQueries + 1, 2, 1);
  ggml_tensor* q2 = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 16, 2, 2, 1);
  ggml_tensor* q1 = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 16, 1, 2, 1);
  ggml_tensor* k = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 16, 8, 2, 1);
  ggml_tensor* m32 = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 8, 1, 1, 1);
  ggml_tensor* one_row = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 8, 1, 1, 1);
  EXPECT_EQ(decode_attention(ctx.get(), many, k, k, nullptr, 1.0f), nullptr);
  EXPECT_EQ(decode_attention(ctx.get(), q1, k, k, m32, 1.0f), nullptr);
  EXPECT_EQ(decode_attention(ctx.get(), q2, k, k, one_row, 1.0f), nullptr) << "a mask row short";
  if (!packed_matmul_supported()) return;
  // Few queries take the kernel when the fused kernel is asked for, and the products when not.
  ggml_tensor* fused = attention_core(ctx.get(), q2, k, k, nullptr, 1.0f, true);
  EXPECT_EQ(fused->op == GGML_OP_RESHAPE ? fused->src[0]->op : fused->op, GGML_OP_CUSTOM);
  EXPECT_EQ(attention_core(ctx.get(), q2, k, k, one_row, 1.0f, true)->op, GGML_OP_FLASH_ATTN_EXT);
  EXPECT_NE(attention_core(ctx.get(), q2, k, k, nullptr, 1.0f, false)->op, GGML_OP_CUSTOM);
}

}  // namespace
