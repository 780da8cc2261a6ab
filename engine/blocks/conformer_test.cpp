/*
 * Checks the conformer graph builders numerically: every case fills a fixture with named random
 * tensors, builds one block on them, computes it and compares the floats with a reference obtained
 * under a block name and string parameters. Tensors are declared first, then load() runs, and only
 * then are they looked up by name and wired into the weight and option structs. The cache tests
 * also compute the write-back nodes gathered in a separate graph, then read the cache tensors
 * back. Refusals are checked while building, without computing anything, and the last test covers
 * the environment switches that choose a convolution kernel.
 */
#include "engine/blocks/conformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "engine/blocks/graph_fixture.h"

using namespace transcribe;
using velto::engine_testing::GraphFixture;

namespace {

// Batch stream b of a [n0, n1, B] tensor as a tensor of its own.
std::vector<ggml_tensor*> per_stream(ggml_context* ctx, ggml_tensor* t) {
  std::vector<ggml_tensor*> out;
  // Each view starts b * nb[2] bytes into t and shares its memory, so a write-back copy into
  // out[b] changes slice b of the input tensor itself.
  for (int64_t b = 0; b < t->ne[2]; ++b) out.push_back(ggml_view_2d(ctx, t, t->ne[0], t->ne[1], t->nb[1], b * t->nb[2]));
  return out;
}

// Sizes shared by the declare helpers and options(). H must divide d, since the head width is d /
// H (8 / 2 = 4). Changing d does not change e, so a test that alters either has to keep the pair
// consistent.
struct LayerShape {
  int64_t d = 8, d_ff = 16, H = 2, K = 5;
  int64_t e = 8;  // the convolution module's gated channels
  bool biases = true;
  ggml_type wtype = GGML_TYPE_F32;
};

// The names are the prefix plus the suffixes that bind() looks up, so both must change together.
// With biases off the bias names are not declared at all, which is how the null-bias path is
// reached.
void declare_ffn(GraphFixture& f, const std::string& pre, const LayerShape& s) {
  f.random(pre + "_norm_w", {s.d}, 1.0f);
  // ggml puts the input width first, so w1 takes 8 features to 16 and w2 brings them back to 8.
  f.random(pre + "_w1", {s.d, s.d_ff}, 0.5f, s.wtype);
  f.random(pre + "_w2", {s.d_ff, s.d}, 0.5f, s.wtype);
  if (s.biases) {
    f.random(pre + "_norm_b", {s.d});
    f.random(pre + "_b1", {s.d_ff});
    f.random(pre + "_b2", {s.d});
  }
}

void declare_attention(GraphFixture& f, const LayerShape& s, int64_t n_pos) {
  for (const char* n : {"q", "k", "v", "out"}) {
    f.random(std::string(n) + "_w", {s.d, s.d}, 0.5f, s.wtype);
    if (s.biases) f.random(std::string(n) + "_b", {s.d});
  }
  // The positional projection has no bias, and the two per-head position biases are declared even
  // when s.biases is false: that flag covers only the additive biases of the projections. They
  // also keep the default type when wtype is F16.
  f.random("pos_w", {s.d, s.d}, 0.5f, s.wtype);
  f.random("pos_bias_u", {s.d / s.H, s.H});
  f.random("pos_bias_v", {s.d / s.H, s.H});
  f.random("pos_emb", {s.d, n_pos}, 1.0f);
}

void declare_conv(GraphFixture& f, const LayerShape& s) {
  // The first pointwise kernel produces twice the gated width because the GLU uses half its
  // channels as gates: 2 * 8 = 16 channels go in and 8 reach the depthwise kernel.
  f.random("pw1_w", {1, s.d, 2 * s.e}, 0.5f, s.wtype);
  f.random("dw_w", {s.K, 1, s.e}, 0.5f, s.wtype);
  f.random("pw2_w", {1, s.e, s.d}, 0.5f, s.wtype);
  // Both kinds of norm weights are declared whichever one a case uses, so the choice rests on
  // conv_norm_layer_norm alone and not on which tensors exist.
  f.random("bn_scale", {s.e}, 1.0f);
  f.random("bn_shift", {s.e});
  f.random("conv_ln_w", {s.e}, 1.0f);
  if (s.biases) {
    f.random("pw1_b", {2 * s.e});
    f.random("dw_b", {s.e});
    f.random("pw2_b", {s.d});
    f.random("conv_ln_b", {s.e});
  }
}

void declare_layer(GraphFixture& f, const LayerShape& s, int64_t n_pos) {
  declare_ffn(f, "ff1", s);
  declare_ffn(f, "ff2", s);
  declare_attention(f, s, n_pos);
  declare_conv(f, s);
  for (const char* n : {"att_norm", "conv_norm", "final_norm"}) {
    f.random(std::string(n) + "_w", {s.d}, 1.0f);
    if (s.biases) f.random(std::string(n) + "_b", {s.d});
  }
}

// Looks up everything with opt() so that a test can declare a single block, such as one
// feed-forward, and still use the same binding. A new weight needs a line here as well as in a
// declare helper, or its field stays null.
ConformerLayerWeights bind(const GraphFixture& f) {
  ConformerLayerWeights w;
  w.ff1_norm_w = f.opt("ff1_norm_w"), w.ff1_norm_b = f.opt("ff1_norm_b"), w.ff1_w1 = f.opt("ff1_w1");
  w.ff1_b1 = f.opt("ff1_b1"), w.ff1_w2 = f.opt("ff1_w2"), w.ff1_b2 = f.opt("ff1_b2");
  w.ff2_norm_w = f.opt("ff2_norm_w"), w.ff2_norm_b = f.opt("ff2_norm_b"), w.ff2_w1 = f.opt("ff2_w1");
  w.ff2_b1 = f.opt("ff2_b1"), w.ff2_w2 = f.opt("ff2_w2"), w.ff2_b2 = f.opt("ff2_b2");
  w.att_norm_w = f.opt("att_norm_w"), w.att_norm_b = f.opt("att_norm_b");
  w.q_w = f.opt("q_w"), w.q_b = f.opt("q_b"), w.k_w = f.opt("k_w"), w.k_b = f.opt("k_b");
  w.v_w = f.opt("v_w"), w.v_b = f.opt("v_b"), w.out_w = f.opt("out_w"), w.out_b = f.opt("out_b");
  w.pos_w = f.opt("pos_w"), w.pos_bias_u = f.opt("pos_bias_u"), w.pos_bias_v = f.opt("pos_bias_v");
  w.conv_norm_w = f.opt("conv_norm_w"), w.conv_norm_b = f.opt("conv_norm_b");
  w.pw1_w = f.opt("pw1_w"), w.pw1_b = f.opt("pw1_b"), w.dw_w = f.opt("dw_w"), w.dw_b = f.opt("dw_b");
  w.pw2_w = f.opt("pw2_w"), w.pw2_b = f.opt("pw2_b"), w.bn_scale = f.opt("bn_scale"), w.bn_shift = f.opt("bn_shift");
  w.conv_ln_w = f.opt("conv_ln_w"), w.conv_ln_b = f.opt("conv_ln_b");
  w.final_norm_w = f.opt("final_norm_w"), w.final_norm_b = f.opt("final_norm_b");
  return w;
}

// Fills in only the geometry. The remaining defaults mean symmetric convolution padding, unlimited
// attention, no flash attention and no caches, and each test then switches on what it covers.
ConformerLayerOptions options(const LayerShape& s) {
  ConformerLayerOptions o;
  o.d_model = static_cast<int32_t>(s.d);
  o.n_heads = static_cast<int32_t>(s.H);
  o.conv_kernel_size = static_cast<int32_t>(s.K);
  return o;
}

}  // namespace

TEST(ConformerFeedForward, MatchesNumpyWithAndWithoutBiasesAndF16) {
  struct Case {
    bool biases;
    ggml_type type;
    double atol;
  };
  // The F16 case gets an absolute tolerance 200 times wider (2e-3 against 1e-5), as half precision
  // keeps only 11 significant bits of each weight.
  for (const Case& c : {Case{true, GGML_TYPE_F32, 1e-5}, Case{false, GGML_TYPE_F32, 1e-5},
                        Case{true, GGML_TYPE_F16, 2e-3}}) {
    SCOPED_TRACE(testing::Message() << "biases=" << c.biases << " type=" << ggml_type_name(c.type));
    GraphFixture f;
    LayerShape s;
    s.biases = c.biases;
    s.wtype = c.type;
    declare_ffn(f, "ff1", s);
    f.random("x", {s.d, 6, 2}, 1.0f);
    ASSERT_TRUE(f.load());
    auto w = bind(f);
    auto got = f.compute(conformer_feed_forward(f.ctx(), f["x"], w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1,
                                                w.ff1_w2, w.ff1_b2));
    EXPECT_CLOSE(got, f.reference("ffn"), c.atol, 1e-4);
  }
}

TEST(ConformerConvModule, KernelChoicesPaddingAndNormsMatchNumpy) {
  struct Case {
    const char* name;
    bool pw_direct, dw_direct, layer_norm, time_mask, cache;
    int left, right;
    int64_t B;
    int64_t expansion = 1;
  };
  // Each padding choice keeps the length at T = 7 with K = 5: symmetric padding adds 2 + 2 frames,
  // the causal one 4 + 0, and 7 + 4 - 4 = 7. A row that breaks left + right = K - 1 would fail the
  // shape check below.
  const Case cases[] = {
      {"direct symmetric", true, true, false, false, false, -1, -1, 1},
      {"im2col symmetric batch", false, false, false, false, false, -1, -1, 2},
      {"im2col depthwise single", true, false, true, false, false, -1, -1, 1},
      {"direct batch layer norm masked", true, true, true, true, false, -1, -1, 2},
      {"causal zero left pad", false, true, false, false, false, 4, 0, 2},
      {"causal with cache", true, true, false, false, true, 4, 0, 2},
      {"direct doubled channels", true, true, false, false, false, -1, -1, 2, 2},
      {"im2col doubled channels", false, false, false, false, false, -1, -1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    LayerShape s;
    s.e = s.d * c.expansion;
    const int64_t T = 7;
    declare_conv(f, s);
    f.random("x", {s.d, T, c.B}, 1.0f);
    if (c.time_mask) {
      // Only frames 5 and 6 of stream 0 are zeroed; in the two-stream case stream 1 stays fully
      // on, so a mask applied to the wrong stream would show up in the result.
      std::vector<float> m(T * c.B, 1.0f);
      m[T - 1] = 0.0f;
      m[T - 2] = 0.0f;
      f.values("conv_time_mask", {T, 1, c.B}, m);
    }
    if (c.cache) {
      // The cache holds c.left = 4 frames, the whole left context of a kernel of 5, and stores
      // time on the first axis, unlike x.
      f.random("conv_cache", {c.left, s.d, c.B}, 1.0f);
    }
    ASSERT_TRUE(f.load());
    auto w = bind(f);
    auto o = options(s);
    o.conv_impl.pointwise_direct = c.pw_direct;
    o.conv_impl.depthwise_direct = c.dw_direct;
    o.conv_norm_layer_norm = c.layer_norm;
    o.conv_context_left = c.left;
    o.conv_context_right = c.right;
    o.conv_time_mask = f.opt("conv_time_mask");
    o.conv_cache = f.opt("conv_cache");
    // Each stream's next cache goes over its own input, as a stream's caches do.
    const std::vector<ggml_tensor*> cache_out = c.cache ? per_stream(f.ctx(), o.conv_cache) : std::vector<ggml_tensor*>{};
    // The option is a span and does not own the pointers, so cache_out has to outlive the builder
    // call.
    o.conv_cache_out = cache_out;
    ggml_cgraph* gf = ggml_new_graph(f.ctx());
    o.graph = gf;
    ggml_tensor* y = conformer_conv_module(f.ctx(), f["x"], w, o);
    ASSERT_EQ(y->ne[0], s.d);
    ASSERT_EQ(y->ne[1], T);
    ASSERT_EQ(y->ne[2], c.B);
    // The output y does not depend on the write-back copies, so computing y alone would not run
    // them. They are collected from gf and passed as extra results.
    std::vector<ggml_tensor*> extra;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) extra.push_back(ggml_graph_node(gf, i));
    std::map<std::string, std::string> p{{"kernel", std::to_string(s.K)},
                                         {"conv_left", std::to_string(c.left)},
                                         {"conv_right", std::to_string(c.right)},
                                         {"conv_ln", c.layer_norm ? "1" : "0"}};
    EXPECT_CLOSE(f.compute(y, extra), f.reference("conv_module", p), 1e-5, 1e-4);
    if (c.cache) {
      // The same parameters now select the reference's next cache instead of its output. It is
      // read from conv_cache itself because the write-back targets are views of that tensor.
      p["want"] = "cache";
      EXPECT_CLOSE(GraphFixture::read(f["conv_cache"]), f.reference("conv_module", p), 1e-6, 1e-5);
    }
  }
}

TEST(RelPosMhsa, GeometriesAndAttentionPathsMatchNumpy) {
  struct Case {
    const char* name;
    const char* mode;  // square, rect, pre
    bool flash;
    int left, right;  // window (-1: none)
    int64_t T_q, T_kv, n_pos;
    bool mask, bias;
    ggml_type wtype = GGML_TYPE_F32;
  };
  // Table lengths follow the geometry: an unlimited square needs 2T - 1 rows (6 gives 11, 40 gives
  // 79), a window left + right + 1 (2 and 1 give 4), and the other modes T_q + T_kv - 1 (4 and 12
  // give 15). One square row uses 75 where 71 would do, to show that a longer table is accepted.
  const Case cases[] = {
      {"square", "square", false, -1, -1, 6, 6, 11, false, false},
      {"flash F16 weights, automatic K/V type", "square", true, -1, -1, 6, 6, 11, false, false, GGML_TYPE_F16},
      {"square flash", "square", true, -1, -1, 6, 6, 11, false, false},
      {"window 2 back", "square", false, 2, 0, 6, 6, 3, false, false},
      {"window flash", "square", true, 2, 1, 6, 6, 4, false, false},
      {"explicit mask and bias", "square", false, -1, -1, 5, 5, 9, true, true},
      {"flash with mask", "square", true, -1, -1, 5, 5, 9, true, false},
      {"rectangular query", "rect", false, -1, -1, 4, 12, 15, false, false},
      {"precomputed keys", "pre", false, -1, -1, 4, 9, 12, false, false},
      // Long enough for the packed product: query blocks in F32, whichever kernel is asked for.
      {"long window", "square", false, -1, -1, 40, 40, 79, false, false},
      {"long window, flash asked", "square", true, -1, -1, 40, 40, 79, false, false, GGML_TYPE_F16},
      {"long window, longer table", "square", true, -1, -1, 36, 36, 75, false, false},
      {"long window, masked", "square", true, -1, -1, 36, 36, 71, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    LayerShape s;
    s.wtype = c.wtype;
    const int64_t B = 2;
    declare_attention(f, s, c.n_pos);
    const std::string m = c.mode;
    // In rect mode x supplies the keys and values and a separate q the queries. In pre mode x
    // supplies only the T_q = 4 query frames, while the 9 key and value frames come in already
    // projected.
    f.random("x", {s.d, m == "rect" ? c.T_kv : c.T_q, B}, 1.0f);
    if (m == "rect") f.random("q", {s.d, c.T_q, B}, 1.0f);
    if (m == "pre") {
      f.random("k_pre", {s.d, c.T_kv, B}, 1.0f);
      f.random("v_pre", {s.d, c.T_kv, B}, 1.0f);
    }
    if (c.mask) {
      std::vector<float> mk(c.T_q * c.T_kv, 0.0f);
      // Blocks one key per query, wrapping at the end: with 5 frames, query 0 loses key 2 and
      // query 3 loses key 0. No row is blocked entirely, which would leave softmax with nothing
      // but negative infinity.
      for (int64_t i = 0; i < c.T_q; ++i) mk[i * c.T_kv + (i + 2) % c.T_kv] = -INFINITY;
      f.values("att_mask", {c.T_kv, c.T_q}, mk);
    }
    if (c.bias) f.random("att_bias", {c.T_kv, c.T_q, s.H, 1}, 1.0f);
    ASSERT_TRUE(f.load());
    auto w = bind(f);
    auto o = options(s);
    o.flash_attn = c.flash;
    o.flash_kv_type = kFlashKvTypeAuto;
    o.att_context_left = c.left;
    o.att_context_right = c.right;
    if (c.mask) {
      // The mask tensor takes effect only in mode 1; in mode 0 the context window would be used
      // instead. The bias set below needs no mode.
      o.att_mask_mode = 1;
      o.att_mask = f["att_mask"];
    }
    o.att_bias = f.opt("att_bias");
    ggml_tensor* y = nullptr;
    if (m == "rect") y = rel_pos_mhsa(f.ctx(), f["x"], f["pos_emb"], w, o, f["q"]);
    else if (m == "pre") y = rel_pos_mhsa(f.ctx(), f["x"], f["pos_emb"], w, o, nullptr, f["k_pre"], f["v_pre"]);
    else y = rel_pos_mhsa(f.ctx(), f["x"], f["pos_emb"], w, o);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->ne[1], c.T_q);
    std::map<std::string, std::string> p{{"n_heads", std::to_string(s.H)}, {"mode", c.mode},
                                         {"att_left", std::to_string(c.left)},
                                         {"att_right", std::to_string(c.right)},
                                         {"att_mask_mode", c.mask ? "1" : "0"}};
    // Flash attention takes its mask in F16; long unmasked windows run in F32 on either path.
    const bool fused = c.flash && !(m == "square" && c.left < 0 && !c.mask && packed_products_for_rows(c.T_q));
    // The looser 3e-3 applies only where the fused kernel really runs. The unmasked 40-frame row
    // asks for flash but is held to 1e-5, whereas the masked 36-frame row goes through the fused
    // kernel and gets the wider bound.
    EXPECT_CLOSE(f.compute(y), f.reference("rel_pos_mhsa", p), fused ? 3e-3 : 1e-5, fused ? 3e-3 : 1e-4);
  }
}

TEST(RelPosMhsa, RefusesPositionTablesThatDoNotFit) {
  struct Case {
    const char* name;
    int64_t T_q, T_kv, n_pos;
    const char* message;
  };
  const Case cases[] = {
      {"rectangular one row short", 4, 12, 14, "rectangular pos_emb length 14 != T_q + T_kv - 1 = 15"},
      {"square table too short", 6, 6, 7, "pos_emb length 7 too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    LayerShape s;
    declare_attention(f, s, c.n_pos);
    f.random("x", {s.d, c.T_kv, 1}, 1.0f);
    f.random("q", {s.d, c.T_q, 1}, 1.0f);
    ASSERT_TRUE(f.load());
    auto w = bind(f);
    // The refusal is reported while the graph is being built, so the capture has to surround the
    // builder call; nothing is computed here.
    testing::internal::CaptureStderr();
    // Equal lengths pass a null query, which selects square self-attention and its "too short"
    // check; 4 against 12 takes the rectangular check, where the length must match exactly.
    ggml_tensor* y = rel_pos_mhsa(f.ctx(), f["x"], f["pos_emb"], w, options(s), c.T_q == c.T_kv ? nullptr : f["q"]);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(y, nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST(ConformerBlock, WholeLayerMatchesNumpyAndRefusalPropagates) {
  struct Case {
    const char* name;
    bool biases, flash;
    int64_t B;
  };
  for (const Case& c : {Case{"biases", true, false, 2}, Case{"no biases", false, false, 1},
                        Case{"flash", true, true, 2}}) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    LayerShape s;
    s.biases = c.biases;
    const int64_t T = 6;
    declare_layer(f, s, 2 * T - 1);
    f.random("x", {s.d, T, c.B}, 1.0f);
    ASSERT_TRUE(f.load());
    auto w = bind(f);
    auto o = options(s);
    o.flash_attn = c.flash;
    std::vector<std::string> stages;
    // The hook is a plain function pointer, so the lambda cannot capture and reaches the vector
    // through user. It fires during construction, which is why the stage order can be checked
    // before compute.
    StageHook hook{[](void* user, const char* stage, ggml_tensor*) {
                     static_cast<std::vector<std::string>*>(user)->push_back(stage);
                   },
                   &stages};
    ggml_tensor* y = conformer_block(f.ctx(), f["x"], f["pos_emb"], w, o, &hook);
    EXPECT_EQ(stages, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
    std::map<std::string, std::string> p{{"n_heads", std::to_string(s.H)}, {"kernel", std::to_string(s.K)}};
    EXPECT_CLOSE(f.compute(y), f.reference("conformer_block", p), c.flash ? 3e-3 : 2e-5, c.flash ? 3e-3 : 1e-4);
  }

  GraphFixture f;
  LayerShape s;
  // Five rows cannot fit: with 4 cached frames, 6 queries meet 10 keys and need 6 + 10 - 1 = 15.
  // The layer has to pass the attention's null on to its caller.
  declare_layer(f, s, 5);
  f.random("x", {s.d, 6, 1}, 1.0f);
  f.random("att_cache", {s.d, 4, 1}, 1.0f);
  ASSERT_TRUE(f.load());
  auto o = options(s);
  o.att_cache = f["att_cache"];
  testing::internal::CaptureStderr();
  EXPECT_EQ(conformer_block(f.ctx(), f["x"], f["pos_emb"], bind(f), o), nullptr);
  // Ends the capture begun above and drops the expected message; without this call stderr would
  // stay redirected.
  testing::internal::GetCapturedStderr();
}

TEST(ConformerBlock, StreamingCachesFeedAttentionAndAreWrittenBack) {
  for (const char* mode : {"att", "kv"}) {
    SCOPED_TRACE(mode);
    GraphFixture f;
    LayerShape s;
    const int64_t T = 4, C = 5, B = 2;
    // The keys cover the cache and the new frames, T_kv = C + T = 9, so the table needs T_q + T_kv
    // - 1 = 4 + 9 - 1 = 12 rows.
    declare_layer(f, s, T + C + T - 1);
    f.random("x", {s.d, T, B}, 1.0f);
    const bool kv = std::string(mode) == "kv";
    f.random("att_cache", {s.d, C, B}, 1.0f);
    if (kv) {
      f.random("k_cache", {s.d, C, B}, 1.0f);
      f.random("v_cache", {s.d, C, B}, 1.0f);
    }
    ASSERT_TRUE(f.load());
    auto o = options(s);
    ggml_cgraph* gf = ggml_new_graph(f.ctx());
    o.graph = gf;
    o.att_cache = f["att_cache"];
    // In "att" mode these names were never declared and the matching output lists below are empty,
    // so only the attention-input cache is in play.
    o.k_cache = f.opt("k_cache");
    o.v_cache = f.opt("v_cache");
    // The next caches go over the inputs, as a stream's do: each is read before it is written.
    const std::vector<ggml_tensor*> att_out = per_stream(f.ctx(), o.att_cache);
    const std::vector<ggml_tensor*> k_out = kv ? per_stream(f.ctx(), o.k_cache) : std::vector<ggml_tensor*>{};
    const std::vector<ggml_tensor*> v_out = kv ? per_stream(f.ctx(), o.v_cache) : std::vector<ggml_tensor*>{};
    o.att_cache_out = att_out;
    o.k_cache_out = k_out;
    o.v_cache_out = v_out;
    ggml_tensor* y = conformer_block(f.ctx(), f["x"], f["pos_emb"], bind(f), o);
    ASSERT_NE(y, nullptr);
    std::vector<ggml_tensor*> extra;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) extra.push_back(ggml_graph_node(gf, i));
    std::map<std::string, std::string> p{{"n_heads", std::to_string(s.H)}, {"kernel", std::to_string(s.K)},
                                         {"cache", mode}};
    EXPECT_CLOSE(f.compute(y, extra), f.reference("conformer_block", p), 2e-5, 1e-4);
    p["want"] = "cache";
    std::vector<float> tail;
    if (kv) {
      // Per batch row: the K tail, then the V tail.
      auto k = GraphFixture::read(f["k_cache"]);
      auto v = GraphFixture::read(f["v_cache"]);
      // One stream's cache is 8 * 5 = 40 floats. The reference groups by stream, so the order is
      // K0, V0, K1, V1, and the two tensors cannot simply be appended whole.
      const size_t per = static_cast<size_t>(s.d * C);
      for (int64_t b = 0; b < B; ++b) {
        tail.insert(tail.end(), k.begin() + b * per, k.begin() + (b + 1) * per);
        tail.insert(tail.end(), v.begin() + b * per, v.begin() + (b + 1) * per);
      }
    } else {
      tail = GraphFixture::read(f["att_cache"]);
    }
    EXPECT_CLOSE(tail, f.reference("conformer_block", p), 1e-5, 1e-4);
  }
}

TEST(ConvSwitches, EnvironmentOverridesDeviceDefaults) {
  struct Case {
    const char* force;
    const char* disable;
    const char* device;
    bool want;
  };
  // A force switch wins over a disable switch, and both win over the device default. A value of
  // "0" counts as not set rather than as off: forcing with "0" on Vulkan0 gives false only because
  // that is the device's default.
  const Case cases[] = {
      {nullptr, nullptr, "CPU", true},        {nullptr, nullptr, "Vulkan0", false},
      {nullptr, nullptr, nullptr, true},      {"1", nullptr, "Vulkan0", true},
      {"0", nullptr, "Vulkan0", false},       {nullptr, "1", "CPU", false},
      {"1", "1", "CPU", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.force ? c.force : "-") << " " << (c.disable ? c.disable : "-") << " "
                                    << (c.device ? c.device : "(null)"));
    // Both variables are set or cleared for every row so that nothing carries over from the one
    // before. The rows also require the environment to be read on each call, as "CPU" expects
    // different answers.
    if (c.force) setenv("TRANSCRIBE_CONV_DIRECT_PW", c.force, 1); else unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
    if (c.disable) setenv("TRANSCRIBE_CONV_NO_DIRECT_PW", c.disable, 1); else unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
    EXPECT_EQ(use_direct_pointwise_conv(c.device), c.want);
    // The default passed here is true whatever the device, so the row with force "0" expects true
    // from this call although the device check above expects false.
    EXPECT_EQ(env_switch("TRANSCRIBE_CONV_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_PW", true),
              c.force && c.force[0] != '0' ? true : !(c.disable && c.disable[0] != '0'));
  }
  // The environment belongs to the whole process, so leftovers would change the kernel choice in
  // tests that run later.
  unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
  unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
}
