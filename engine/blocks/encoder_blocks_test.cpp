// Subsampling, SAN-M layers, the sinusoidal table and block attention against numpy.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/blocks/graph_fixture.h"
#include "engine/blocks/sanm.h"
#include "engine/blocks/shaw_attention.h"
#include "engine/blocks/subsampling.h"
#include "engine/include/transcribe.h"
#include "engine/testing/log_capture.h"

using namespace transcribe;
using velto::engine_testing::GraphFixture;
using velto::engine_testing::LogCapture;

namespace {

// Length left after the three stride-2 stages, used for both frames and mel bins. The plain form
// rounds up, so 19 gives 10, 5, 3; the causal form gives 10, 6, 4. An even length shows the
// difference at once: 16 becomes 8 plain and 9 causal.
int64_t subsampled(int64_t n, bool causal) {
  for (int i = 0; i < 3; ++i) n = causal ? n / 2 + 1 : (n - 1) / 2 + 1;
  return n;
}

// Declares the weights under the names bind_subsampling looks up, so the two must change together.
// in_width has to be the subsampled mel count times C, because the output layer takes each frame's
// channels and remaining bins as one vector: 16 mels and C = 4 give 2 · 4 = 8 plain, or 3 · 4 = 12
// causal.
void declare_subsampling(GraphFixture& f, int64_t C, int64_t in_width, int64_t d_model) {
  f.random("conv0_w", {3, 3, 1, C});
  f.random("conv0_b", {C});
  // One 3×3 kernel per channel: the third dimension is 1, so these stages do not mix channels. The
  // 1×1 kernels below, C by C, do the mixing.
  for (const char* dw : {"conv2", "conv5"}) {
    f.random(std::string(dw) + "_w", {3, 3, 1, C});
    f.random(std::string(dw) + "_b", {C});
  }
  for (const char* pw : {"conv3", "conv6"}) {
    f.random(std::string(pw) + "_w", {1, 1, C, C});
    f.random(std::string(pw) + "_b", {C});
  }
  f.random("out_w", {in_width, d_model});
  f.random("out_b", {d_model});
}

// Looks the tensors up by name, so the tests call it only after load().
SubsamplingWeights bind_subsampling(const GraphFixture& f) {
  SubsamplingWeights w;
  w.conv0_w = f["conv0_w"], w.conv0_b = f["conv0_b"], w.conv2_w = f["conv2_w"], w.conv2_b = f["conv2_b"];
  w.conv3_w = f["conv3_w"], w.conv3_b = f["conv3_b"], w.conv5_w = f["conv5_w"], w.conv5_b = f["conv5_b"];
  w.conv6_w = f["conv6_w"], w.conv6_b = f["conv6_b"], w.out_w = f["out_w"], w.out_b = f["out_b"];
  return w;
}

// Fills a stage mask with 1 for the first `valid[b]` frames of each batch row.
std::vector<float> fill_mask(ggml_tensor* m, const std::vector<int64_t>& valid) {
  // The flat index b * T + t holds only because a stage mask is 1 wide in its other two
  // dimensions. The values go straight into the tensor's memory, and the same vector is returned
  // so the reference can be given an identical mask.
  std::vector<float> v(static_cast<size_t>(ggml_nelements(m)));
  const int64_t T = m->ne[1];
  for (int64_t b = 0; b < m->ne[3]; ++b)
    for (int64_t t = 0; t < T; ++t) v[b * T + t] = t < valid[b] ? 1.0f : 0.0f;
  std::memcpy(m->data, v.data(), v.size() * sizeof(float));
  return v;
}

}  // namespace

// Each case runs the same kind of input through another choice of kernels, padding, masks and
// piece length. The reference is told only whether the padding is causal, so the direct and im2col
// paths, whole or in pieces, must all land on the same numpy result.
TEST(PreEncode, KernelChoicesCausalPaddingAndMasksMatchNumpy) {
  struct Case {
    const char* name;
    bool conv2d_direct, dw_direct, causal, masks;
    int32_t piece_frames = 0;
  };
  // 19 frames leave 3: pieces of 1 and 2 output frames meet both ends and the middle.
  const Case cases[] = {
      {"direct", true, true, false, false},
      {"im2col", false, false, false, true},
      {"causal direct", true, true, true, true},
      {"causal im2col", false, false, true, false},
      {"direct in pieces of 1", true, true, false, false, 1},
      {"im2col in pieces of 2", false, false, false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    const int64_t n_mels = 16, T = 19, C = 4, B = 2, d_model = 6;
    // The output layer's input width follows the causal flag, since causal padding leaves 3 mel
    // bins instead of 2.
    declare_subsampling(f, C, subsampled(n_mels, c.causal) * C, d_model);
    f.random("mel", {T, n_mels, 1, B}, 1.0f);
    ASSERT_TRUE(f.load());
    ConvImplFlags flags;
    flags.conv2d_direct = c.conv2d_direct;
    flags.subsampling_depthwise_direct = c.dw_direct;
    flags.causal_subsampling = c.causal;
    flags.subsampling_piece_frames = c.piece_frames;
    // Passing this struct asks for the masked graph: the call fills it with one mask tensor per
    // stage. Those tensors exist only once the graph is built, so their values are written
    // afterwards, but before compute().
    SubsamplingMasks masks;
    ggml_tensor* y = conformer_pre_encode(f.ctx(), bind_subsampling(f), f["mel"], flags, "enc.pre_encode", nullptr,
                                          c.masks ? &masks : nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->ne[0], d_model);
    EXPECT_EQ(y->ne[1], subsampled(T, c.causal));
    EXPECT_EQ(y->ne[2], B);
    EXPECT_NE(ggml_get_tensor(f.ctx(), "enc.pre_encode.relu0"), nullptr);
    EXPECT_NE(ggml_get_tensor(f.ctx(), "enc.pre_encode.out"), nullptr);
    if (c.masks) {
      ASSERT_NE(masks.s3, nullptr);
      EXPECT_STREQ(ggml_get_name(masks.s2), "pre_encode.valid_mask.s2");
      const char* names[] = {"mask_s1", "mask_s2", "mask_s3"};
      ggml_tensor* slots[] = {masks.s1, masks.s2, masks.s3};
      for (int i = 0; i < 3; ++i) {
        // The second row is shorter: its later frames are padding.
        auto v = fill_mask(slots[i], {slots[i]->ne[1], slots[i]->ne[1] / 2});
        // The masks are handed over as extras because they did not exist when the fixture was
        // loaded. In the plain masked case the stages have 10, 5 and 3 frames, so the second row
        // keeps 5, 2 and 1 of them.
        f.extra(names[i], {1, slots[i]->ne[1], 1, B}, v);
      }
    }
    EXPECT_CLOSE(f.compute(y), f.reference("pre_encode", {{"causal", c.causal ? "1" : "0"}}), 1e-4, 1e-4);
  }
}

// In pieces, every output frame is the one the whole input gives, value for value: the pieces
// read their margins from the neighbouring frames and pad only at the input's own ends.
TEST(PreEncode, PiecesGiveTheWholeInputsFrames) {
  struct Case {
    const char* name;
    bool direct;
    int32_t piece_frames;
    int64_t T;
  };
  // 61 frames leave 8; 64 leave 8 with an even length at every stage.
  for (const Case& c : {Case{"direct, 3", true, 3, 61}, Case{"direct, 1", true, 1, 64}, Case{"im2col, 5", false, 5, 64}}) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    const int64_t n_mels = 16, C = 4, B = 2, d_model = 6;
    declare_subsampling(f, C, subsampled(n_mels, false) * C, d_model);
    f.random("mel", {c.T, n_mels, 1, B}, 1.0f);
    ASSERT_TRUE(f.load());
    // The second set of flags is a copy of the first, so the piece length is the only thing that
    // differs between the two graphs. Zero is set outright here so that the whole-input run does
    // not hang on the default.
    ConvImplFlags whole;
    whole.conv2d_direct = whole.subsampling_depthwise_direct = c.direct;
    whole.subsampling_piece_frames = 0;
    ConvImplFlags pieces = whole;
    pieces.subsampling_piece_frames = c.piece_frames;
    const SubsamplingWeights w = bind_subsampling(f);
    // Both graphs share one context, one set of weights and one mel input, which is what makes an
    // exact comparison meaningful.
    ggml_tensor* y_whole = conformer_pre_encode(f.ctx(), w, f["mel"], whole, nullptr, nullptr, nullptr);
    ggml_tensor* y_pieces = conformer_pre_encode(f.ctx(), w, f["mel"], pieces, nullptr, nullptr, nullptr);
    ASSERT_NE(y_whole, nullptr);
    ASSERT_NE(y_pieces, nullptr);
    ASSERT_EQ(y_pieces->ne[1], subsampled(c.T, false));
    // Exact equality, with no tolerance: a margin frame read wrongly or padded at an inner seam
    // would show up here even if its effect were tiny.
    EXPECT_EQ(f.compute(y_pieces), f.compute(y_whole));
  }
}

TEST(PreEncode, RefusesAnOutputWidthThatDoesNotFit) {
  struct Case {
    int64_t width;
    bool ok;
  };
  // 128 bins shrink to 16: C channels give an input width of 16·C.
  for (const Case& c : {Case{16 * 4, true}, Case{15 * 4, false}}) {
    SCOPED_TRACE(c.width);
    GraphFixture f;
    declare_subsampling(f, 4, c.width, 6);
    f.random("mel", {9, 128, 1, 1}, 1.0f);
    ASSERT_TRUE(f.load());
    // The capture has to be in place before the call, since the refusal is logged while the graph
    // is being built.
    LogCapture log;
    // Default flags must mean plain padding for the 64-wide case to fit; causal padding would
    // leave 17 bins and a width of 68. The label passed here is what opens the expected message.
    ggml_tensor* y = conformer_pre_encode(f.ctx(), bind_subsampling(f), f["mel"], ConvImplFlags{}, nullptr, "parakeet",
                                          nullptr);
    EXPECT_EQ(y != nullptr, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(log.contains("parakeet encoder: pre_encode_in mismatch: F'*C=64 but out_w expects 60",
                               TRANSCRIBE_LOG_ERROR))
          << log.dump();
    }
  }
}

// Checks the layer with and without each mask, in both attention forms, and through the first
// layer's own entry point, which takes a 12-wide input down to the model width of 8.
TEST(Sanm, LayersMatchNumpy) {
  struct Case {
    const char* name;
    bool first, flash, att_mask, fsmn_mask;
    int64_t B;
  };
  const Case cases[] = {
      {"plain single", false, false, false, false, 1},
      {"flash batch", false, true, false, false, 2},
      {"masks batch", false, false, true, true, 2},
      {"first layer", true, false, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    const int64_t d = 8, d_in = c.first ? 12 : 8, T = 6, K = 5, H = 2, d_ff = 16;
    f.random("norm1_w", {d_in}, 1.0f);
    f.random("norm1_b", {d_in});
    // Query, key and value come from one matrix, hence 3 · d = 24 outputs.
    f.random("qkv_w", {d_in, 3 * d});
    f.random("qkv_b", {3 * d});
    f.random("out_w", {d, d});
    f.random("out_b", {d});
    // The memory kernel has K = 5 taps for each of the d channels and does not mix channels.
    f.random("fsmn_w", {K, 1, d});
    f.random("norm2_w", {d}, 1.0f);
    f.random("norm2_b", {d});
    f.random("ffn_w1", {d, d_ff});
    f.random("ffn_b1", {d_ff});
    f.random("ffn_w2", {d_ff, d});
    f.random("ffn_b2", {d});
    f.random("x", {d_in, T, c.B}, 1.0f);
    if (c.fsmn_mask) {
      std::vector<float> m(T * c.B, 1.0f);
      // Only the last frame of the first batch row is masked, so in the batched case the second
      // row stays fully valid and a mask applied to the wrong row changes the result.
      m[T - 1] = 0.0f;
      f.values("fsmn_mask", {1, T, c.B}, m);
    }
    if (c.att_mask) {
      std::vector<float> m(T * T, 0.0f);
      // The mask is added to the attention scores, so minus infinity in the last column gives key
      // T - 1 zero weight for every query.
      for (int64_t i = 0; i < T; ++i) m[i * T + (T - 1)] = -INFINITY;
      f.values("att_mask", {T, T}, m);
    }
    ASSERT_TRUE(f.load());
    SanmLayerWeights w;
    w.norm1_w = f["norm1_w"], w.norm1_b = f["norm1_b"], w.qkv_w = f["qkv_w"], w.qkv_b = f["qkv_b"];
    w.out_w = f["out_w"], w.out_b = f["out_b"], w.fsmn_w = f["fsmn_w"], w.norm2_w = f["norm2_w"];
    w.norm2_b = f["norm2_b"], w.ffn_w1 = f["ffn_w1"], w.ffn_b1 = f["ffn_b1"], w.ffn_w2 = f["ffn_w2"];
    w.ffn_b2 = f["ffn_b2"];
    SanmAttentionOptions o;
    o.n_heads = H;
    o.d_model = d;
    o.fsmn_kernel = K;
    o.flash_attn = c.flash ? 1 : 0;
    // The masks are optional lookups because only some cases declare them.
    o.att_mask = f.opt("att_mask");
    o.fsmn_mask = f.opt("fsmn_mask");
    ggml_tensor* y = c.first ? sanm_encoder_layer_first(f.ctx(), f["x"], w, o) : sanm_encoder_layer(f.ctx(), f["x"], w, o);
    std::map<std::string, std::string> p{{"n_heads", std::to_string(H)}, {"kernel", std::to_string(K)},
                                         {"first", c.first ? "1" : "0"}};
    // The flash case is allowed thirty times the error of the others, 3e-3 against 1e-4.
    EXPECT_CLOSE(f.compute(y), f.reference("sanm", p), c.flash ? 3e-3 : 1e-4, c.flash ? 3e-3 : 1e-4);
  }
}

// With all taps zero the convolution adds nothing, so what comes back must be the input values
// themselves, bit for bit in effect: the block adds its input to the filtered result.
TEST(Sanm, ZeroFsmnWeightReturnsTheValues) {
  GraphFixture f;
  f.values("fsmn_w", {3, 1, 4}, std::vector<float>(12, 0.0f));
  f.random("v", {4, 5, 2}, 1.0f);
  ASSERT_TRUE(f.load());
  EXPECT_EQ(f.compute(sanm_fsmn_block(f.ctx(), f["v"], f["fsmn_w"], 3, nullptr)), GraphFixture::read(f["v"]));
}

TEST(SinusoidalPositions, Table) {
  std::vector<float> out;
  // Width 4 and one position: a row holds its sines first, then its cosines, and the position
  // counts from 1. The second rate is inv1, about 1e-4.
  sinusoidal_position_encoding(out, 4, 1);
  const double inv1 = std::exp(-9.210340371976184);
  EXPECT_EQ(out, (std::vector<float>{static_cast<float>(std::sin(1.0)), static_cast<float>(std::sin(inv1)),
                                     static_cast<float>(std::cos(1.0)), static_cast<float>(std::cos(inv1))}));
  // Width 2 leaves a single sine and cosine, and the expected table is all zeros rather than sin
  // and cos of the position.
  sinusoidal_position_encoding(out, 2, 3);
  EXPECT_EQ(out, std::vector<float>(6, 0.0f));
  // The vector still holds six values from the call before, so this also checks that zero
  // positions clear it.
  sinusoidal_position_encoding(out, 5, 0);
  EXPECT_TRUE(out.empty());
  sinusoidal_position_encoding(out, 7, 3);  // odd: last column stays 0; positions start at 1
  ASSERT_EQ(out.size(), 21u);
  // Width 7 has three sines in columns 0 to 2 and three cosines in 3 to 5. Columns 0 and 3 run at
  // rate 1, so they are plain sin and cos of t + 1.
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(out[t * 7 + 6], 0.0f);
    EXPECT_FLOAT_EQ(out[t * 7 + 0], static_cast<float>(std::sin(t + 1.0)));
    EXPECT_FLOAT_EQ(out[t * 7 + 3], static_cast<float>(std::cos(t + 1.0)));
  }
}

// Attention runs inside n = 2 blocks of cs = 4 frames, so the input is padded to 8: the cases need
// 2, 0 and 1 frames of padding. Relative distances run from -3 to 3, which gives the table its 2 ·
// 4 - 1 = 7 rows.
TEST(ShawBlockAttention, MatchesNumpyWithAndWithoutDistanceRows) {
  struct Case {
    const char* name;
    bool dist_rows;
    int64_t T_enc;
  };
  for (const Case& c : {Case{"index table, padded", false, 6}, Case{"index table, exact", false, 8},
                        Case{"distance rows, padded", true, 7}}) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    const int64_t D = 8, H = 2, dh = 4, cs = 4, n = 2, B = 2, n_dist = 2 * cs - 1;
    f.random("norm_w", {D}, 1.0f);
    f.random("norm_b", {D});
    f.random("q_w", {D, H * dh});
    f.random("kv_w", {D, 2 * H * dh});
    f.random("rel_table", {dh, n_dist});
    f.random("out_w", {H * dh, D});
    f.random("out_b", {D});
    f.random("x", {D, c.T_enc, B}, 1.0f);
    if (c.T_enc < n * cs) f.values("zero_pad", {D, n * cs - c.T_enc, B}, {});
    std::vector<float> mask(cs * cs * n * B, 0.0f);
    mask[1] = -INFINITY;  // first block of the first row: query 0 never sees key 1
    f.values("block_mask", {cs, cs, n * B}, mask);
    ASSERT_TRUE(f.load());
    ShawAttentionWeights w;
    w.norm_w = f["norm_w"], w.norm_b = f["norm_b"], w.q_w = f["q_w"], w.kv_w = f["kv_w"];
    w.rel_table = f["rel_table"], w.out_w = f["out_w"], w.out_b = f["out_b"];
    ggml_tensor* idx = nullptr;
    ggml_tensor* rows = nullptr;
    if (c.dist_rows) {
      rows = ggml_new_tensor_1d(f.ctx(), GGML_TYPE_I32, n_dist);
      std::vector<float> rv;
      for (int32_t r = 0; r < n_dist; ++r) {
        // The rows run backwards, 6 down to 0. The float copy gives the reference the same order.
        static_cast<int32_t*>(rows->data)[r] = n_dist - 1 - r;
        rv.push_back(static_cast<float>(n_dist - 1 - r));
      }
      f.extra("dist_rows", {n_dist}, rv);
    } else {
      idx = ggml_new_tensor_1d(f.ctx(), GGML_TYPE_I32, cs * cs);
      std::vector<float> iv;
      for (int32_t i = 0; i < cs; ++i)
        for (int32_t j = 0; j < cs; ++j) {
          // Shifting j - i by cs - 1 makes it a valid table row: i = 0 gives 3, 4, 5, 6 and i = 3
          // gives 0, 1, 2, 3.
          static_cast<int32_t*>(idx->data)[i * cs + j] = j - i + static_cast<int32_t>(cs) - 1;
          iv.push_back(static_cast<float>(j - i + cs - 1));
        }
      f.extra("rel_idx", {cs * cs}, iv);
    }
    // Each case passes either idx or rows and leaves the other null, which selects how the
    // distances are looked up.
    ggml_tensor* y = granite_conformer::shaw_block_attn(f.ctx(), f["x"], f.opt("zero_pad"), idx, f["block_mask"], w,
                                                        H, dh, 1e-5f, shaw_blocks(cs, n), c.T_enc, rows);
    ASSERT_NE(y, nullptr);
    // The padding frames must be cut off again before the result is returned.
    EXPECT_EQ(y->ne[1], c.T_enc);
    std::map<std::string, std::string> p{{"n_heads", std::to_string(H)}, {"d_head", std::to_string(dh)},
                                         {"c", std::to_string(cs)}, {"n", std::to_string(n)}, {"eps", "1e-5"}};
    EXPECT_CLOSE(f.compute(y), f.reference("shaw", p), 1e-4, 1e-4);
  }
}

// Two blocks of 200 need 400 frames and the input has 250, so 150 frames of padding are required
// and none are given. The call must log the reason and return null instead of building a graph.
TEST(ShawBlockAttention, MissingPaddingIsRefused) {
  GraphFixture f;
  f.random("x", {8, 250, 1}, 1.0f);
  f.random("w", {8, 8});
  f.random("kv", {8, 16});
  f.random("table", {4, 399});
  ASSERT_TRUE(f.load());
  ShawAttentionWeights w;
  w.q_w = f["w"], w.kv_w = f["kv"], w.rel_table = f["table"], w.out_w = f["w"];
  LogCapture log;
  EXPECT_EQ(granite_conformer::shaw_block_attn(f.ctx(), f["x"], nullptr, nullptr, nullptr, w, 2, 4, 1e-5f,
                                               shaw_blocks(200, 2), 250, nullptr),
            nullptr);
  EXPECT_TRUE(log.contains("granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc",
                           TRANSCRIBE_LOG_ERROR));
}
