/*
 * Checks the causal-LM layer builders, the key/value cache, the batched prompt inputs and the
 * gate/up weight packing on the CPU backend with tiny shapes. The layer tests declare random
 * weights in a GraphFixture, load them, build a graph over a cache and compare the computed rows
 * with a reference run given the same hyperparameters. Cache writes are side effects that the
 * layer's output does not depend on, so a test builds first, then gathers the graph's nodes, then
 * computes. The CausalLm fixture owns the backend and a cache that looping tests initialise again
 * for each case.
 */
#include "engine/decoding/causal_lm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <ggml-cpu.h>

#include "engine/blocks/attention.h"
#include "engine/blocks/graph_fixture.h"
#include "engine/decoding/speech_lm.h"
#include "engine/testing/log_capture.h"

using namespace transcribe;
using velto::engine_testing::GraphFixture;
using velto::engine_testing::LogCapture;

namespace {

// The attention width, 4 heads of 8, is 32 and differs from the hidden size of 16, so confusing
// the two breaks a shape. Two query heads share each key/value head.
constexpr int32_t kHidden = 16, kHeads = 4, kHeadsKv = 2, kHeadDim = 8, kInter = 24;

// These values must agree with ref_params: a different epsilon or rotary base in one of them would
// make the comparisons disagree.
CausalLmHparams hparams() {
  CausalLmHparams hp;
  hp.n_head = kHeads;
  hp.n_head_kv = kHeadsKv;
  hp.head_dim = kHeadDim;
  hp.rope_n_ctx_orig = 4096;
  hp.rms_eps = 1e-6f;
  hp.rope_freq_base = 10000.0f;
  return hp;
}

// The want entry picks what the reference returns: "out" for the layer's output, "k" or "v" for
// the rows the cache should hold.
std::map<std::string, std::string> ref_params(const std::string& want = "out") {
  return {{"n_head", std::to_string(kHeads)},  {"n_head_kv", std::to_string(kHeadsKv)},
          {"head_dim", std::to_string(kHeadDim)}, {"rms_eps", "1e-6"},
          {"rope_base", "10000"},                 {"want", want}};
}

// Shapes are in ggml order, input width first, so wq maps 16 to 32. ffn_gate_up yields 48 values
// per row, which ggml_swiglu folds to the 24 that ffn_down takes.
void declare_layer(GraphFixture& f, bool qk_norm, bool extra_norm) {
  f.random("attn_norm", {kHidden}, 1.0f);
  f.random("ffn_norm", {kHidden}, 1.0f);
  f.random("wq", {kHidden, kHeads * kHeadDim});
  f.random("wk", {kHidden, kHeadsKv * kHeadDim});
  f.random("wv", {kHidden, kHeadsKv * kHeadDim});
  f.random("wo", {kHeads * kHeadDim, kHidden});
  f.random("ffn_gate_up", {kHidden, 2 * kInter});
  f.random("ffn_down", {kInter, kHidden});
  if (qk_norm) {
    f.random("q_norm", {kHeadDim}, 1.0f);
    f.random("k_norm", {kHeadDim}, 1.0f);
  }
  if (extra_norm) f.random("ffn_norm_extra", {kHidden}, 1.0f);
}

// The norms a case may leave undeclared go through opt rather than the index operator; project and
// finish_layer skip each of these when it is null.
CausalLmLayerWeights bind(const GraphFixture& f) {
  CausalLmLayerWeights w;
  w.attn_norm = f["attn_norm"];
  w.ffn_norm = f["ffn_norm"];
  w.wq = f["wq"];
  w.wk = f["wk"];
  w.wv = f["wv"];
  w.wo = f["wo"];
  w.q_norm = f.opt("q_norm");
  w.k_norm = f.opt("k_norm");
  w.ffn_gate_up = f["ffn_gate_up"];
  w.ffn_down = f["ffn_down"];
  w.ffn_norm_extra = f.opt("ffn_norm_extra");
  return w;
}

// Writes straight through t->data, so the context must hand out tensor memory. In a no_alloc
// context data would be null.
ggml_tensor* i32(ggml_context* ctx, const std::vector<int32_t>& v) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(v.size()));
  std::memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
  return t;
}

// ne1 splits the values into columns, one per lane: 8 values with ne1 = 2 become 4 row indices for
// each of 2 lanes. The size must divide evenly by ne1, or the copy runs past the tensor.
ggml_tensor* i64(ggml_context* ctx, const std::vector<int64_t>& v, int64_t ne1 = 1) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, static_cast<int64_t>(v.size()) / ne1, ne1);
  std::memcpy(t->data, v.data(), v.size() * sizeof(int64_t));
  return t;
}

// Causal mask [n_kv, T_chunk] for a chunk starting at n_past, repeated for `lanes`.
ggml_tensor* causal_mask(ggml_context* ctx, int32_t n_kv, int32_t t_chunk, int32_t n_past, int32_t lanes = 1) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, t_chunk, 1, lanes);
  auto* p = static_cast<ggml_fp16_t*>(t->data);
  // Lane l's block begins l * n_kv * t_chunk cells in, and each lane gets the same mask. For 4
  // keys, 4 queries and 2 lanes, the second block starts at cell 16.
  for (int32_t l = 0; l < lanes; ++l) EXPECT_TRUE(causal_lm::prefill_mask(p + l * n_kv * t_chunk, n_kv, t_chunk, n_past));
  return t;
}

// Computes `out` after the cache writes the builder added to `gf`. (Build first: the graph's
// nodes must be collected after the builder ran.)
std::vector<float> run(GraphFixture& f, ggml_tensor* out, ggml_cgraph* gf);

// Lists what the builder expanded into gf, which is where its cache writes are. The output tensor
// reads the cache through plain views, so computing it alone would leave those writes out.
std::vector<ggml_tensor*> nodes(ggml_cgraph* gf) {
  std::vector<ggml_tensor*> out;
  for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) out.push_back(ggml_graph_node(gf, i));
  return out;
}

// Callers build the layer inside the argument list, and arguments are evaluated before the body
// runs, so nodes(gf) here sees the finished graph. Passing both to compute in one call would leave
// their order unspecified.
std::vector<float> run(GraphFixture& f, ggml_tensor* out, ggml_cgraph* gf) {
  EXPECT_NE(out, nullptr);
  // A builder that refused its input returns null; the expectation above records the failure and
  // this return avoids computing it.
  if (out == nullptr) return {};
  return f.compute(out, nodes(gf));
}

// Reads `n` positions of layer il, lane s from the cache as float.
std::vector<float> read_cache(const CausalLmKvCache& c, ggml_tensor* t, int32_t il, int32_t s, int32_t n) {
  const int64_t w = kHeadsKv * kHeadDim;
  // Counted in elements: layers outermost, then lanes, then capacity rows. Layer 1, lane 0 of a
  // one-lane cache with capacity 8 starts at 1 * 8 * 16 = 128, which is byte 256 in F16 and 512 in
  // F32.
  const size_t start = (static_cast<size_t>(il) * c.n_seq + s) * c.capacity * w;
  std::vector<float> out(static_cast<size_t>(n * w));
  if (t->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(out.size());
    ggml_backend_tensor_get(t, h.data(), start * 2, h.size() * 2);
    for (size_t i = 0; i < h.size(); ++i) out[i] = ggml_fp16_to_fp32(h[i]);
  } else {
    ggml_backend_tensor_get(t, out.data(), start * 4, out.size() * 4);
  }
  return out;
}

// Has no bounds check: from + n must not exceed v.size().
std::vector<float> slice(const std::vector<float>& v, size_t from, size_t n) {
  return std::vector<float>(v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(from + n));
}

// googletest makes a new fixture object for each test, so a cache carries over between the cases
// of one test but not between tests.
class CausalLm : public testing::Test {
 protected:
  void SetUp() override { cpu_ = ggml_backend_cpu_init(); }
  void TearDown() override {
    // The cache goes before the backend its buffer was allocated on.
    cache_.release();
    ggml_backend_free(cpu_);
  }
  ggml_backend_t cpu_ = nullptr;
  CausalLmKvCache cache_;
};

}  // namespace

// Runs one whole prompt through layer 1 of a two-layer cache and checks the output and the stored
// keys and values. Using layer 1 shows that the layer offset is applied, which layer 0 would hide.
TEST_F(CausalLm, PrefillLayerAndCacheMatchNumpy) {
  struct Case {
    const char* name;
    bool flash;
    int32_t kv_type;
    bool qk_norm, extra;
    double tol;
  };
  // An F16 cache rounds to 11 significant bits, a relative error of up to about 5e-4, so those
  // cases cannot be held to the 1e-4 of the plain F32 one.
  const Case cases[] = {{"plain", false, 0, false, false, 1e-4},
                        {"flash", true, 0, true, false, 2e-3},
                        {"f16 cache with norms", false, 1, true, true, 3e-3},
                        {"flash f16 cache", true, 1, false, true, 3e-3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    declare_layer(f, c.qk_norm, c.extra);
    const int32_t T = 5;
    f.random("x", {kHidden, T}, 1.0f);
    ASSERT_TRUE(f.load());
    // From the second case on, cache_ still holds the previous case's rows. The check on layer 0
    // below therefore also needs kv_init to give back a zeroed cache.
    ASSERT_TRUE(causal_lm::kv_init(cache_, cpu_, 8, kHeadDim, kHeadsKv, 2, c.kv_type));
    ggml_cgraph* gf = ggml_new_graph(f.ctx());
    // build_prefill writes from row 0 of the lane and reads back just the n_tokens rows it wrote,
    // so the mask is T by T with no past, although the capacity is 8.
    ggml_tensor* y = causal_lm::build_prefill(f.ctx(), gf, f["x"], bind(f), hparams(), cache_, 1, T,
                                              causal_mask(f.ctx(), T, T, 0), i32(f.ctx(), {0, 1, 2, 3, 4}),
                                              c.flash ? kCausalFlash : 0, 1);
    ASSERT_NE(y, nullptr);
    // This compute also fills the cache, so the reads below have to follow it.
    EXPECT_CLOSE(f.compute(y, nodes(gf)), f.reference("causal_layer", ref_params()), c.tol, c.tol);
    EXPECT_CLOSE(read_cache(cache_, cache_.k, 1, 0, T), f.reference("causal_layer", ref_params("k")), c.tol, c.tol);
    EXPECT_CLOSE(read_cache(cache_, cache_.v, 1, 0, T), f.reference("causal_layer", ref_params("v")), c.tol, c.tol);
    // Layer 0 was never written.
    auto untouched = read_cache(cache_, cache_.k, 0, 0, 8);
    EXPECT_EQ(untouched, std::vector<float>(untouched.size(), 0.0f));
  }
}

// Feeds 7 rows as a prefill of 3, a verify of 3 and a step of 1, with the cache grown in between.
// Under a causal mask a row depends on itself and earlier rows only, so the joined outputs must
// equal one pass over all 7.
TEST_F(CausalLm, ChunkedPrefillWithGrowthAndStepsEqualsOnePass) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    GraphFixture f;
    declare_layer(f, true, false);
    const int32_t T = 7;
    f.random("x", {kHidden, T}, 1.0f);
    ASSERT_TRUE(f.load());
    auto cols = [&](int32_t from, int32_t n) {
      ggml_tensor* x = f["x"];
      return ggml_view_2d(f.ctx(), x, kHidden, n, x->nb[1], from * x->nb[1]);
    };
    const auto w = bind(f);
    const uint64_t flags = flash ? kCausalFlash : 0;
    // Capacity 4 holds the first chunk but not the 6 positions of the second, so build_verify
    // would return null without the growth.
    ASSERT_TRUE(causal_lm::kv_init(cache_, cpu_, 4, kHeadDim, kHeadsKv, 1, 0));

    ggml_cgraph* g1 = ggml_new_graph(f.ctx());
    auto out1 = run(f, causal_lm::build_prefill(f.ctx(), g1, cols(0, 3), w, hparams(), cache_, 0, 3,
                                                   causal_mask(f.ctx(), 3, 3, 0), i32(f.ctx(), {0, 1, 2}), flags, 1), g1);
    // The builders do not move the counters, so the test sets them. kv_grow carries over n_past
    // positions; left at 0, the first chunk's rows would be lost.
    cache_.n_past = 3;
    // Differs from n_past so that the check after the growth can tell the two counters apart.
    cache_.n_cached = 2;
    ASSERT_TRUE(causal_lm::kv_grow(cache_, cpu_, 8, kHeadDim, kHeadsKv, 1));
    EXPECT_EQ(cache_.capacity, 8);
    EXPECT_EQ(cache_.n_past, 3);
    EXPECT_EQ(cache_.n_cached, 2);

    ggml_cgraph* g2 = ggml_new_graph(f.ctx());
    // Three new rows over n_kv = 6 positions. The same 3, 4, 5 is passed twice, as I32 rotary
    // positions and as I64 cache rows to scatter into.
    auto out2 = run(f, causal_lm::build_verify(f.ctx(), g2, cols(3, 3), w, hparams(), cache_, 0, 3, 6,
                                                  causal_mask(f.ctx(), 6, 3, 3), i32(f.ctx(), {3, 4, 5}),
                                                  i64(f.ctx(), {3, 4, 5}), flags), g2);
    ggml_cgraph* g3 = ggml_new_graph(f.ctx());
    // The last token lands in row 6 and reads rows 0 to 6, hence n_kv = 7.
    auto out3 = run(f, causal_lm::build_step(f.ctx(), g3, cols(6, 1), w, hparams(), cache_, 0, 7,
                                                causal_mask(f.ctx(), 7, 1, 6), i32(f.ctx(), {6}), i64(f.ctx(), {6}),
                                                flags), g3);
    std::vector<float> all = out1;
    all.insert(all.end(), out2.begin(), out2.end());
    all.insert(all.end(), out3.begin(), out3.end());
    const double tol = flash ? 2e-3 : 1e-4;
    EXPECT_CLOSE(all, f.reference("causal_layer", ref_params()), tol, tol);
  }
}

// With kCausalLastTokenOnly, finish_layer cuts the residual to its last row before the
// feed-forward. Attention still runs over all 4 rows, so the cache is filled as usual.
TEST_F(CausalLm, LastTokenOnlyKeepsTheFinalRow) {
  GraphFixture f;
  declare_layer(f, false, false);
  f.random("x", {kHidden, 4}, 1.0f);
  ASSERT_TRUE(f.load());
  ASSERT_TRUE(causal_lm::kv_init(cache_, cpu_, 4, kHeadDim, kHeadsKv, 1, 0));
  ggml_cgraph* gf = ggml_new_graph(f.ctx());
  ggml_tensor* y = causal_lm::build_prefill(f.ctx(), gf, f["x"], bind(f), hparams(), cache_, 0, 4,
                                            causal_mask(f.ctx(), 4, 4, 0), i32(f.ctx(), {0, 1, 2, 3}),
                                            kCausalLastTokenOnly, 1);
  ASSERT_EQ(y->ne[1], 1);
  // The reference holds all 4 rows, so the one wanted starts at value 3 * 16 = 48.
  auto want = f.reference("causal_layer", ref_params());
  EXPECT_CLOSE(f.compute(y, nodes(gf)), slice(want, 3 * kHidden, kHidden), 1e-4, 1e-4);
}

// Fills layer 1 of a two-lane cache in three ways, then takes one batched step over it. The step
// reads the cached rows, so it also proves that each way put them in the right lane.
TEST_F(CausalLm, BatchedBuildersEqualSingleLaneRuns) {
  enum Prefill { kBatched, kPerLane, kBatchedInBlocks };
  for (Prefill mode : {kBatched, kPerLane, kBatchedInBlocks}) {
    const char* const names[] = {"batched prefill", "prefill per lane", "batched, query blocks"};
    SCOPED_TRACE(names[mode]);
    const bool per_lane_prefill = mode == kPerLane;
    // Blocks of two queries under the causal promise, each lane's mask read in place.
    const ScopedAttentionQueryBlocks blocks(mode == kBatchedInBlocks ? 2 : 0);
    // With the flag set, attend takes the causal past as keys minus queries, here 4 - 4 = 0.
    const uint64_t promise = mode == kBatchedInBlocks ? kCausalPromptMask : 0;
    GraphFixture f;
    declare_layer(f, true, false);
    const int32_t T = 4, L = 2;
    // Each lane has T prompt rows and one more, which is kept for the step.
    f.random("x", {kHidden, T + 1, L}, 1.0f);
    ASSERT_TRUE(f.load());
    const auto w = bind(f);
    ASSERT_TRUE(causal_lm::kv_init_batched(cache_, cpu_, 8, kHeadDim, kHeadsKv, 2, L, 0));
    EXPECT_EQ(std::string(ggml_get_name(cache_.k)), "kv_self_k_batched");
    ggml_tensor* x = f["x"];
    const auto want = f.reference("causal_layer", ref_params());  // (L, T + 1, hidden)
    // A lane spans 5 * 16 = 80 values of the reference, so lane 1's prompt starts at 80 and its
    // step row at 80 + 64 = 144.
    const size_t lane_n = static_cast<size_t>((T + 1) * kHidden);

    if (per_lane_prefill) {
      for (int32_t lane = 0; lane < L; ++lane) {
        ggml_cgraph* gf = ggml_new_graph(f.ctx());
        ggml_tensor* xl = ggml_view_2d(f.ctx(), x, kHidden, T, x->nb[1], lane * x->nb[2]);
        // The lane number travels in the upper 32 bits of flags, and n_lanes must match the
        // cache's n_seq. Layer 1, lane 1 of 2 starts at row (1 * 2 + 1) * 8 = 24.
        auto got = run(f, causal_lm::build_prefill(f.ctx(), gf, xl, w, hparams(), cache_, 1, T,
                                                      causal_mask(f.ctx(), T, T, 0), i32(f.ctx(), {0, 1, 2, 3}),
                                                      kCausalFlash | causal_lane_flag(lane), L), gf);
        EXPECT_CLOSE(got, slice(want, lane * lane_n, T * kHidden), 2e-3, 2e-3);
      }
    } else {
      ggml_cgraph* gf = ggml_new_graph(f.ctx());
      // The view skips each lane's fifth row and so has gaps between lanes. The builder reshapes
      // its input, which ggml allows on contiguous tensors only, hence the copy.
      ggml_tensor* xp = ggml_cont(f.ctx(), ggml_view_3d(f.ctx(), x, kHidden, T, L, x->nb[1], x->nb[2], 0));
      // Positions are flat over both lanes, as the builder flattens lanes into tokens before
      // projecting. The cache rows keep one column per lane and restart at 0 in each.
      auto got = run(f, causal_lm::build_prefill_batched(f.ctx(), gf, xp, w, hparams(), cache_, 1, T, L,
                                                            causal_mask(f.ctx(), T, T, 0, L),
                                                            i32(f.ctx(), {0, 1, 2, 3, 0, 1, 2, 3}),
                                                            i64(f.ctx(), {0, 1, 2, 3, 0, 1, 2, 3}, L),
                                                            kCausalFlash | promise), gf);
      for (int32_t lane = 0; lane < L; ++lane) {
        EXPECT_CLOSE(slice(got, lane * T * kHidden, T * kHidden), slice(want, lane * lane_n, T * kHidden), 2e-3,
                     2e-3);
      }
    }
    // One more token per lane through the batched step.
    ggml_cgraph* gs = ggml_new_graph(f.ctx());
    // Striding by a whole lane from row T picks the last row of each lane, giving one token per
    // lane.
    ggml_tensor* xs = ggml_cont(f.ctx(), ggml_view_2d(f.ctx(), x, kHidden, L, x->nb[2], T * x->nb[1]));
    ggml_tensor* mask = ggml_new_tensor_2d(f.ctx(), GGML_TYPE_F16, T + 1, L);
    // Each lane holds exactly 4 cached rows plus the new one, so there is nothing to hide and the
    // mask is fully open.
    for (int64_t i = 0; i < ggml_nelements(mask); ++i) static_cast<ggml_fp16_t*>(mask->data)[i] = ggml_fp32_to_fp16(0);
    auto step = run(f, causal_lm::build_step_batched(f.ctx(), gs, xs, w, hparams(), cache_, 1, T + 1, L, mask,
                                                        i32(f.ctx(), {T, T}), i64(f.ctx(), {T, T}), kCausalFlash), gs);
    for (int32_t lane = 0; lane < L; ++lane) {
      EXPECT_CLOSE(slice(step, lane * kHidden, kHidden), slice(want, lane * lane_n + T * kHidden, kHidden), 2e-3,
                   2e-3);
    }
  }
}

// Both batched builders check for the flash bit before they look at any shape, so flags of 0 must
// give null and an error line.
TEST_F(CausalLm, BatchedBuildersRefuseTheNonFlashPath) {
  GraphFixture f;
  declare_layer(f, false, false);
  // Two rows serve both calls: one token for each of two lanes.
  f.random("x", {kHidden, 2}, 1.0f);
  ASSERT_TRUE(f.load());
  ASSERT_TRUE(causal_lm::kv_init_batched(cache_, cpu_, 4, kHeadDim, kHeadsKv, 1, 2, 0));
  LogCapture log;
  ggml_cgraph* gf = ggml_new_graph(f.ctx());
  EXPECT_EQ(causal_lm::build_step_batched(f.ctx(), gf, f["x"], bind(f), hparams(), cache_, 0, 2, 2,
                                          causal_mask(f.ctx(), 2, 1, 1, 2), i32(f.ctx(), {1, 1}), i64(f.ctx(), {1, 1}),
                                          0),
            nullptr);
  EXPECT_TRUE(log.contains("causal_lm block_step_batched: non-flash path unsupported", TRANSCRIBE_LOG_ERROR));
  EXPECT_EQ(causal_lm::build_prefill_batched(f.ctx(), gf, f["x"], bind(f), hparams(), cache_, 0, 1, 2,
                                             causal_mask(f.ctx(), 1, 1, 0, 2), i32(f.ctx(), {0, 0}),
                                             i64(f.ctx(), {0, 0}, 2), 0),
            nullptr);
  EXPECT_TRUE(log.contains("causal_lm block_prefill_batched: non-flash unsupported", TRANSCRIBE_LOG_ERROR));
}

// Covers what the cache functions refuse, what release leaves behind and where growth moves the
// rows.
TEST_F(CausalLm, CacheInitAndGrowthRules) {
  LogCapture log;
  EXPECT_FALSE(causal_lm::kv_init(cache_, cpu_, 8, kHeadDim, kHeadsKv, 1, 2));
  EXPECT_TRUE(log.contains("causal_lm kv_init: unsupported kv_type=2", TRANSCRIBE_LOG_ERROR));
  // A refused type leaves the cache without tensors, which is what the growth attempt on an empty
  // cache below relies on.
  EXPECT_EQ(cache_.k, nullptr);
  EXPECT_FALSE(causal_lm::kv_init_batched(cache_, cpu_, 8, kHeadDim, kHeadsKv, 1, 3, 7));
  EXPECT_TRUE(log.contains("causal_lm kv_init_batched: unsupported kv_type=7"));
  EXPECT_FALSE(causal_lm::kv_grow(cache_, cpu_, 16, kHeadDim, kHeadsKv, 1));  // empty cache

  ASSERT_TRUE(causal_lm::kv_init(cache_, cpu_, 8, kHeadDim, kHeadsKv, 1, 1));
  EXPECT_EQ(ggml_nelements(cache_.k), 8 * kHeadDim * kHeadsKv);
  EXPECT_EQ(cache_.k->type, GGML_TYPE_F16);
  ggml_tensor* k_before = cache_.k;
  // Growing to the same or a smaller capacity returns false and keeps the tensors, so false does
  // not mean that the cache was lost.
  EXPECT_FALSE(causal_lm::kv_grow(cache_, cpu_, 8, kHeadDim, kHeadsKv, 1));
  EXPECT_FALSE(causal_lm::kv_grow(cache_, cpu_, 4, kHeadDim, kHeadsKv, 1));
  EXPECT_EQ(cache_.k, k_before);

  CausalLmKvCache batched;
  ASSERT_TRUE(causal_lm::kv_init_batched(batched, cpu_, 8, kHeadDim, kHeadsKv, 1, 2, 0));
  // A cache with more than one lane is not grown and keeps its capacity.
  EXPECT_FALSE(causal_lm::kv_grow(batched, cpu_, 16, kHeadDim, kHeadsKv, 1));
  EXPECT_EQ(batched.capacity, 8);
  batched.release();
  batched.release();  // twice is fine
  // release clears the tensors but not the shape, so a nonzero capacity does not show that a cache
  // is usable; k does.
  EXPECT_EQ(batched.capacity, 8);
  EXPECT_EQ(batched.n_seq, 2);
  EXPECT_EQ(batched.k, nullptr);

  // Growth keeps n_past positions of every layer at the new layer offsets.
  ASSERT_TRUE(causal_lm::kv_init(cache_, cpu_, 4, 2, 1, 3, 0));
  // 4 positions * 2 components * 3 layers make 24 floats, the 96 bytes uploaded below.
  std::vector<float> k(24), v(24);
  // No value is 0, so a copied cell differs from a cleared one, and the opposite signs would
  // reveal K and V being swapped.
  for (int i = 0; i < 24; ++i) k[i] = static_cast<float>(i + 1), v[i] = static_cast<float>(-i - 1);
  ggml_backend_tensor_set(cache_.k, k.data(), 0, 96);
  ggml_backend_tensor_set(cache_.v, v.data(), 0, 96);
  // One less than the old capacity, so the fourth position is filled but not counted and must not
  // be carried over.
  cache_.n_past = 3;
  ASSERT_TRUE(causal_lm::kv_grow(cache_, cpu_, 8, 2, 1, 3));
  std::vector<float> gk(48), gv(48);
  ggml_backend_tensor_get(cache_.k, gk.data(), 0, 48 * 4);
  ggml_backend_tensor_get(cache_.v, gv.data(), 0, 48 * 4);
  // Layer l, position p, component c: old index (l·4 + p)·2 + c, new (l·8 + p)·2 + c.
  for (int l = 0; l < 3; ++l) {
    for (int p = 0; p < 8; ++p) {
      for (int c = 0; c < 2; ++c) {
        // For l = 1, p = 2, c = 1 the old index is (4 + 2) * 2 + 1 = 13, holding 14, and the new
        // one is (8 + 2) * 2 + 1 = 21. Copying the block as a whole would put layer 1 at the old
        // offset.
        const float wk = p < 3 ? k[(l * 4 + p) * 2 + c] : 0.0f;
        const float wv = p < 3 ? v[(l * 4 + p) * 2 + c] : 0.0f;
        EXPECT_EQ(gk[(l * 8 + p) * 2 + c], wk) << l << " " << p << " " << c;
        EXPECT_EQ(gv[(l * 8 + p) * 2 + c], wv) << l << " " << p << " " << c;
      }
    }
  }
}

// A run's cache is kept while it holds what the run needs and made anew otherwise, a batched one
// for its lanes and positions; either way the run finds it cleared, its counters at 0.
TEST_F(CausalLm, SpeechLmCachesAreKeptWhileTheyFit) {
  // Element type 1 is F16, and the two lambdas below depend on it: they size their buffers as F16
  // values but transfer ggml_nbytes.
  const speech_lm::KvShape shape{.head_dim = kHeadDim, .n_kv_heads = kHeadsKv, .n_layers = 2, .element_type = 1};
  // What an earlier run left: ones in K and filled counters.
  const auto dirty = [](CausalLmKvCache& c) {
    std::vector<ggml_fp16_t> ones(static_cast<size_t>(ggml_nelements(c.k)), ggml_fp32_to_fp16(1.0f));
    ggml_backend_tensor_set(c.k, ones.data(), 0, ggml_nbytes(c.k));
    c.n_past = c.n_cached = 7;
  };
  const auto clean = [](const CausalLmKvCache& c) {
    std::vector<ggml_fp16_t> k(static_cast<size_t>(ggml_nelements(c.k)));
    ggml_backend_tensor_get(c.k, k.data(), 0, ggml_nbytes(c.k));
    for (ggml_fp16_t v : k) {
      if (ggml_fp16_to_fp32(v) != 0.0f) return false;
    }
    return c.n_past == 0 && c.n_cached == 0;
  };
  // 512 positions fit the 1024 already there; 2048 do not.
  for (const auto& [n, capacity] : {std::pair{1024, 1024}, std::pair{512, 1024}, std::pair{2048, 2048}}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(speech_lm::ensure_kv_cache(cache_, cpu_, n, shape));
    EXPECT_EQ(cache_.capacity, capacity);
    EXPECT_EQ(cache_.n_seq, 1);
    EXPECT_EQ(cache_.k->type, GGML_TYPE_F16);
    EXPECT_TRUE(clean(cache_));
    dirty(cache_);
  }
  CausalLmKvCache batched;
  // Unlike the single-lane case, capacity must equal the request exactly: going from 2048 x 3 back
  // to 1024 x 3 has to end at 1024. The repeated first pair asks for the same shape twice.
  for (const auto& [n, lanes] :
       {std::pair{1024, 2}, std::pair{1024, 2}, std::pair{1024, 3}, std::pair{2048, 3}, std::pair{1024, 3}}) {
    SCOPED_TRACE(std::to_string(n) + " x " + std::to_string(lanes));
    ASSERT_TRUE(speech_lm::ensure_batched_kv_cache(batched, cpu_, n, lanes, shape));
    EXPECT_EQ(batched.capacity, n);
    EXPECT_EQ(batched.n_seq, lanes);
    EXPECT_TRUE(clean(batched));
    dirty(batched);
  }
  // This cache is local, so TearDown does not release it; it has to go before the backend is freed
  // there.
  batched.release();
}

// Needs no backend: these helpers work on plain numbers, strings and a host buffer.
TEST(CausalLmHelpers, CapacityChunkSizeAndMask) {
  struct Cap {
    int32_t n, limit, want;
  };
  // Capacity starts at 1024 and doubles until n fits, then is cut to the limit: 4097 gives 8192,
  // not 5120, and 3000 under a limit of 2500 gives 2500, less than was asked for. A limit of 0 or
  // below gives 0.
  for (const Cap& c : {Cap{1, 100000, 1024}, Cap{1025, 100000, 2048}, Cap{4096, 100000, 4096},
                       Cap{4097, 100000, 8192}, Cap{3000, 2500, 2500}, Cap{10, 0, 0}, Cap{9000, -1, 0}}) {
    EXPECT_EQ(kv_capacity_for(c.n, c.limit), c.want) << c.n << " " << c.limit;
  }
  struct Chunk {
    const char* value;
    int32_t want;
    bool warns;
  };
  // A null value takes the default of 2048 silently, while a bad one takes it with a single
  // warning. Trailing characters spoil a number, as in "12x", and the upper bound 32768 is itself
  // accepted.
  for (const Chunk& c : {Chunk{nullptr, 2048, false}, Chunk{"", 2048, false}, Chunk{"0", 2048, true},
                         Chunk{"-5", 2048, true}, Chunk{"40000", 2048, true}, Chunk{"abc", 2048, true},
                         Chunk{"12x", 2048, true}, Chunk{"512", 512, false}, Chunk{"32768", 32768, false}}) {
    SCOPED_TRACE(c.value ? c.value : "(null)");
    LogCapture log;
    EXPECT_EQ(prefill_chunk_size_from(c.value), c.want);
    EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_TRUE(log.contains(std::string("TRANSCRIBE_PREFILL_CHUNK=") + c.value +
                                   " out of range (1..32768) — using 2048",
                               TRANSCRIBE_LOG_WARN));
    }
  }
  std::vector<ggml_fp16_t> m(8 * 3);
  ASSERT_TRUE(causal_lm::prefill_mask(m.data(), 8, 3, 2));
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 8; ++col) {
      // Row r may see the 2 past columns and the chunk up to itself: row 0 opens columns 0 to 2,
      // row 2 opens 0 to 4, and the rest is minus infinity.
      EXPECT_EQ(ggml_fp16_to_fp32(m[row * 8 + col]), col <= 2 + row ? 0.0f : -INFINITY) << row << " " << col;
    }
  }
  LogCapture log;
  // 2 past positions plus a chunk of 7 need 9 columns of 8. The buffer has room for 3 rows only,
  // so the refusal must come before anything is written.
  EXPECT_FALSE(causal_lm::prefill_mask(m.data(), 8, 7, 2));
  EXPECT_TRUE(log.contains("causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=7 n_past=2)"));
  EXPECT_FALSE(causal_lm::prefill_mask(nullptr, 8, 1, 0));
}

TEST_F(CausalLm, BatchedPromptInputsPadEachLaneAndPointAtItsLastRow) {
  // Two rows wide, three rows a lane: lane 0 is a prompt of three with audio at row 1, lane 1
  // is idle, lane 2 a prompt of two with audio at rows 0 and 1, lane 3 a prompt of three with
  // its audio rows named (rows 2 and 0, in that order).
  constexpr int32_t T = 3, B = 4, H = 2;
  // With no_alloc set, the context holds tensor headers only; their data comes from the backend
  // buffer allocated below.
  ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  speech_lm::PrefillBatched g;
  g.input_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T * B);
  g.audio_dense = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T * B);
  g.keep_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T * B);
  g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T * B);
  g.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T);
  g.kv_idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B);
  g.last_idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu_);
  const std::vector<int32_t> p0{5, 6, 7}, p2{8, 9};
  const std::vector<float> a0{1, 2}, a2{3, 4, 5, 6}, a3{7, 8, 9, 10};
  const std::vector<int32_t> rows3{2, 0};
  // The lanes hand over pointers, so the prompts and audio arrays must outlive this call. The idle
  // lane is given a prompt and audio too, to show that they are ignored.
  speech_lm::set_prefill_batched_inputs(g, T, B, H, [&](int32_t b) {
    if (b == 0) return speech_lm::PrefillLane{.active = true, .prompt = &p0, .audio = a0.data(), .n_audio = 1, .audio_start = 1};
    if (b == 2) return speech_lm::PrefillLane{.active = true, .prompt = &p2, .audio = a2.data(), .n_audio = 2, .audio_start = 0};
    if (b == 3) {
      return speech_lm::PrefillLane{
          .active = true, .prompt = &p0, .audio = a3.data(), .n_audio = 2, .audio_start = 1, .audio_rows = &rows3};
    }
    return speech_lm::PrefillLane{.active = false, .prompt = &p0, .audio = a0.data(), .n_audio = 1, .audio_start = 0};
  });
  std::vector<int32_t> ids(T * B), pos(T * B), last(B);
  std::vector<float> dense(T * B * H), keep(T * B);
  std::vector<int64_t> rows(T * B);
  ggml_backend_tensor_get(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
  ggml_backend_tensor_get(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
  ggml_backend_tensor_get(g.last_idx, last.data(), 0, ggml_nbytes(g.last_idx));
  ggml_backend_tensor_get(g.audio_dense, dense.data(), 0, ggml_nbytes(g.audio_dense));
  ggml_backend_tensor_get(g.keep_mask, keep.data(), 0, ggml_nbytes(g.keep_mask));
  ggml_backend_tensor_get(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
  // Lanes lie one after another, T entries each. Lane 2's short prompt is padded with 0, and the
  // idle lane is 0 throughout.
  EXPECT_EQ(ids, (std::vector<int32_t>{5, 6, 7, 0, 0, 0, 8, 9, 0, 5, 6, 7}));
  EXPECT_EQ(pos, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}));
  // Cache rows count within a lane, so they restart at 0 in each and cover the padding too.
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}));
  // The last row is an index into the flattened batch, lane * 3 + length - 1: lane 2 gives 6 + 2 -
  // 1 = 7. The idle lane points at its own first row, 3, which keeps the index in range.
  EXPECT_EQ(last, (std::vector<int32_t>{2, 3, 7, 11}));
  // 0 marks a row taken by audio and 1 a row that keeps its token embedding; padding and the idle
  // lane stay at 1.
  EXPECT_EQ(keep, (std::vector<float>{1, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0}));
  // Lane 3 names rows 2 and 0, so its first audio row (7, 8) lands last and its second (9, 10)
  // lands first. Its audio_start of 1 has no effect once rows are named.
  EXPECT_EQ(dense,
            (std::vector<float>{0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 5, 6, 0, 0, 9, 10, 0, 0, 7, 8}));
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
}

// Checks the hand-over from the prompt pass to the step loop: the token to feed, the position it
// takes, and the tokens already counted as output.
TEST(CausalLmHelpers, StepLanesStartWhereThePromptPassLeftThem) {
  struct Case {
    bool active;
    size_t prompt_len;
    int32_t first, idle, want_token, want_past;
    std::vector<int32_t> want_held;
  };
  // An active lane feeds its first token at the position equal to its prompt length, 7 for a
  // prompt of 7, and already holds that token as output. An idle lane feeds the idle token at 0
  // and holds nothing, whatever first says.
  const std::vector<Case> cases{{true, 7, 42, 0, 42, 7, {42}},
                                {false, 7, 42, 0, 0, 0, {}},
                                {false, 3, 11, 2, 2, 0, {}},
                                {true, 1, 9, 2, 9, 1, {9}}};
  speech_lm::StepLanes lanes(static_cast<int32_t>(cases.size()));
  for (size_t b = 0; b < cases.size(); ++b) {
    const Case& c = cases[b];
    lanes.after_prefill(static_cast<int32_t>(b), c.active, c.prompt_len, c.first, c.idle);
  }
  for (size_t b = 0; b < cases.size(); ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(lanes.start[b].last_token, cases[b].want_token);
    EXPECT_EQ(lanes.start[b].n_past, cases[b].want_past);
    EXPECT_EQ(lanes.start[b].active, cases[b].active);
    EXPECT_EQ(lanes.tokens[b], cases[b].want_held);
  }
}

// Packed before the model's buffer is made, gate and up live in the packed tensor's halves: the
// buffer leaves them out, and what the loader then writes into them is the packed tensor.
TEST_F(CausalLm, PackGateUpBeforeLoadingHoldsTheHalvesOnce) {
  // No data is allocated with the context, so gate and up are still without memory when they are
  // packed.
  ggml_context_ptr ctx(ggml_init({ggml_tensor_overhead() * 8, nullptr, true}));
  ggml_tensor* gate = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
  ggml_tensor* up = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
  // Gives the later buffer something of its own to hold besides the two halves.
  ggml_tensor* norm = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 64);
  PackedWeights packed;
  ggml_tensor* out = nullptr;
  ASSERT_EQ(pack_gate_up(cpu_, 3, 2, {{gate, up, &out}}, packed, "fam"), TRANSCRIBE_OK);
  ASSERT_NE(out, nullptr);
  ggml_backend_buffer_ptr rest(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu_));
  ASSERT_NE(rest, nullptr);
  // norm takes 256 bytes and one half takes 24, so a buffer below 280 cannot hold norm and either
  // half.
  EXPECT_LT(ggml_backend_buffer_get_size(rest.get()), ggml_nbytes(norm) + ggml_nbytes(gate));
  const std::vector<float> g = {1, 2, 3, 4, 5, 6}, u = {7, 8, 9, 10, 11, 12};
  // Writes to gate and up land in the packed tensor, so it needs no copy after loading.
  ggml_backend_tensor_set(gate, g.data(), 0, 24);
  ggml_backend_tensor_set(up, u.data(), 0, 24);
  std::vector<float> got(12);
  ggml_backend_tensor_get(out, got.data(), 0, 48);
  EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  // One half loaded and the other not is no state a loader leaves: refused, nothing published.
  ggml_tensor* lone = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
  ggml_tensor* other = nullptr;
  LogCapture log;
  PackedWeights scratch;
  // gate has memory by now and lone has none. The refusal must leave both the output pointer and
  // lone untouched.
  EXPECT_EQ(pack_gate_up(cpu_, 3, 2, {{gate, lone, &other}}, scratch, "fam"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(
      log.contains("fam: pack_gate_up entry 0 has its gate loaded and its up unallocated", TRANSCRIBE_LOG_ERROR))
      << log.dump();
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(lone->data, nullptr);
}

// Covers packing of weights that are already loaded, followed by the inputs that are refused.
TEST_F(CausalLm, PackGateUpPutsGateRowsFirst) {
  ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* gate = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  ggml_tensor* up = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  ggml_tensor* up16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 3, 2);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu_);
  std::vector<float> g = {1, 2, 3, 4, 5, 6}, u = {7, 8, 9, 10, 11, 12};
  ggml_backend_tensor_set(gate, g.data(), 0, 24);
  ggml_backend_tensor_set(up, u.data(), 0, 24);

  PackedWeights packed;
  ggml_tensor* out = nullptr;
  ASSERT_EQ(pack_gate_up(cpu_, 3, 2, {{gate, up, &out}}, packed, "fam"), TRANSCRIBE_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->ne[0], 3);
  // Two gate rows and two up rows make 4. The order matters because ggml_swiglu splits the product
  // in half and applies SiLU to the first half, so swapped rows would gate with the wrong one.
  EXPECT_EQ(out->ne[1], 4);
  std::vector<float> got(12);
  ggml_backend_tensor_get(out, got.data(), 0, 48);
  EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  struct Case {
    const char* name;
    ggml_backend_t backend;
    int32_t hidden;
    std::vector<PackGateUpEntry> entries;
    transcribe_status want;
    const char* message;
  };
  // Shared by the cases below, so any refused call that published a result would show up as
  // non-null.
  ggml_tensor* other = nullptr;
  const Case cases[] = {
      {"no backend", nullptr, 3, {{gate, up, &other}}, TRANSCRIBE_ERR_GGUF_LOAD,
       "fam: pack_gate_up invalid args (hidden=3 intermediate=2 n=1)"},
      {"no entries", cpu_, 3, {}, TRANSCRIBE_ERR_GGUF_LOAD, "fam: pack_gate_up invalid args"},
      {"null member", cpu_, 3, {{gate, nullptr, &other}}, TRANSCRIBE_ERR_GGUF_LOAD,
       "fam: pack_gate_up entry 0 has null member"},
      {"type mismatch", cpu_, 3, {{gate, up16, &other}}, TRANSCRIBE_ERR_GGUF_LOAD,
       "fam: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"},
      {"size mismatch", cpu_, 4, {{gate, up, &other}}, TRANSCRIBE_ERR_GGUF_LOAD,
       "fam: pack_gate_up size mismatch (64 vs 24 + 24)"},
  };
  // The size case claims a hidden width of 4 for tensors of width 3: the packed tensor would need
  // 4 * 4 floats, 64 bytes, against the 24 + 24 supplied. In the type case, 0 and 1 are ggml's
  // numbers for F32 and F16.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    PackedWeights scratch;
    EXPECT_EQ(pack_gate_up(c.backend, c.hidden, 2, c.entries, scratch, "fam"), c.want);
    EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log.dump();
    EXPECT_EQ(other, nullptr);
  }
  // The packed buffer is released here, while the backend still exists; TearDown frees that
  // afterwards.
  packed.release();
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
}
