// The window encoder and the stacking projector against numpy: one window and several side by
// side, either mel layout, either attention path, windows shorter than the position table, and
// the projector's stacking order and dropped tail.

#include <gtest/gtest.h>

#include <string>

#include "engine/blocks/graph_fixture.h"
#include "engine/blocks/stacking_projector.h"
#include "engine/blocks/window_encoder.h"

using namespace transcribe;
using velto::engine_testing::GraphFixture;

namespace {

// The sizes differ from one another, so a swapped dimension shows up as a shape mismatch. With 2
// heads each head works on 16 / 2 = 8 channels, and 48 positions are what 96 mel frames need after
// the stride-2 convolution.
constexpr int64_t kMels = 8, kD = 16, kFfn = 24, kPositions = 48;
constexpr int32_t kHeads = 2, kLayers = 2;

// Declares the random weights under the names that bind_encoder looks up, so a name changed here
// has to change there too. The tests call it before load() and bind afterwards.
void declare_encoder(GraphFixture& f) {
  f.random("conv0_w", {3, kMels, kD});
  f.random("conv0_b", {kD}, 0.1f);
  f.random("conv1_w", {3, kD, kD}, 0.3f);
  f.random("conv1_b", {kD}, 0.1f);
  f.random("pos_emb", {kD, kPositions});
  f.random("final_norm_w", {kD}, 1.0f);
  f.random("final_norm_b", {kD}, 0.1f);
  for (int il = 0; il < kLayers; ++il) {
    const std::string p = "l" + std::to_string(il) + ".";
    f.random(p + "norm_attn_w", {kD}, 1.0f);
    f.random(p + "norm_attn_b", {kD}, 0.1f);
    // Four projection weights but three biases: the key projection has no bias in this encoder, so
    // none is declared for it.
    for (const char* m : {"q", "k", "v", "out"}) f.random(p + m + "_w", {kD, kD}, 0.4f);
    for (const char* m : {"q", "v", "out"}) f.random(p + m + "_b", {kD}, 0.1f);
    f.random(p + "norm_ffn_w", {kD}, 1.0f);
    f.random(p + "norm_ffn_b", {kD}, 0.1f);
    f.random(p + "fc1_w", {kD, kFfn}, 0.4f);
    f.random(p + "fc1_b", {kFfn}, 0.1f);
    f.random(p + "fc2_w", {kFfn, kD}, 0.3f);
    f.random(p + "fc2_b", {kD}, 0.1f);
  }
}

// Builds the weight struct by hand from the fixture's tensors, which lets these tests run without
// a model file or the WeightBinder.
WindowEncoderWeights bind_encoder(const GraphFixture& f) {
  WindowEncoderWeights w;
  w.conv0_w = f["conv0_w"], w.conv0_b = f["conv0_b"], w.conv1_w = f["conv1_w"], w.conv1_b = f["conv1_b"];
  w.pos_emb = f["pos_emb"];
  w.final_norm = {f["final_norm_w"], f["final_norm_b"]};
  for (int il = 0; il < kLayers; ++il) {
    const std::string p = "l" + std::to_string(il) + ".";
    WindowEncoderLayer l;
    l.norm_attn = {f[p + "norm_attn_w"], f[p + "norm_attn_b"]};
    // k_b is left out of the initialiser and stays null, which is how the layer is told that the
    // key projection has no bias.
    l.attn = {.q_w = f[p + "q_w"], .q_b = f[p + "q_b"], .k_w = f[p + "k_w"], .v_w = f[p + "v_w"], .v_b = f[p + "v_b"],
              .out_w = f[p + "out_w"], .out_b = f[p + "out_b"]};
    l.norm_ffn = {f[p + "norm_ffn_w"], f[p + "norm_ffn_b"]};
    l.ffn = {f[p + "fc1_w"], f[p + "fc1_b"], f[p + "fc2_w"], f[p + "fc2_b"]};
    w.layers.push_back(l);
  }
  return w;
}

TEST(WindowEncoder, WindowsMatchNumpy) {
  struct Case {
    const char* name;
    int64_t frames, windows;
    bool flash, time_major;
  };
  // 96 frames give 48 positions, the whole table and enough rows for the packed attention; 16
  // frames read the table's first 8 rows on the small-product path.
  const Case cases[] = {
      {"one window, plain attention", 16, 1, false, false},
      {"one window, fused attention", 16, 1, true, false},
      {"full table, packed attention", 96, 1, true, false},
      {"three windows side by side", 16, 3, true, false},
      {"three long windows, plain attention", 96, 3, false, false},
      {"time-major mel", 16, 2, false, true},
  };
  // The mel shape changes from case to case, so each one gets its own fixture, weights and graph.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture f;
    declare_encoder(f);
    // In ggml the first dimension is the contiguous one: time-major keeps a bin's frames together,
    // the default a frame's bins. The time_major flag has to reach both the encoder and the
    // reference, or the two would read the same data differently.
    if (c.time_major) {
      f.random("mel", {c.frames, kMels, c.windows}, 1.0f);
    } else {
      f.random("mel", {kMels, c.frames, c.windows}, 1.0f);
    }
    ASSERT_TRUE(f.load());
    const WindowEncoderTaps t = build_window_encoder(f.ctx(), f["mel"], bind_encoder(f),
                                                     {.n_heads = kHeads, .flash = c.flash, .time_major_mel = c.time_major});
    ASSERT_NE(t.out, nullptr);
    EXPECT_EQ(t.out->ne[0], kD);
    // The windows are joined along the second dimension: three windows of 16 frames give 16 / 2 *
    // 3 = 24 rows.
    EXPECT_EQ(t.out->ne[1], c.frames / 2 * c.windows);
    ASSERT_EQ(t.blocks.size(), static_cast<size_t>(kLayers));
    const std::vector<float> got = f.compute(t.out);
    const std::vector<float> want = f.reference("window_encoder", {{"n_heads", std::to_string(kHeads)},
                                                                    {"n_layers", std::to_string(kLayers)},
                                                                    {"time_major", c.time_major ? "1" : "0"}});
    EXPECT_CLOSE(got, want, 1e-4, 1e-4);
  }
}

TEST(WindowEncoder, TapsHoldTheStemInChannelsFirstLayout) {
  GraphFixture f;
  declare_encoder(f);
  f.random("mel", {kMels, 16, 2}, 1.0f);
  ASSERT_TRUE(f.load());
  const WindowEncoderTaps t = build_window_encoder(f.ctx(), f["mel"], bind_encoder(f), {.n_heads = kHeads});
  // The first convolution has stride 1 and keeps all 16 frames; the second has stride 2 and leaves
  // 8. Channels come first in both taps.
  EXPECT_EQ(std::vector<int64_t>(t.conv0->ne, t.conv0->ne + 3), (std::vector<int64_t>{kD, 16, 2}));
  EXPECT_EQ(std::vector<int64_t>(t.conv1->ne, t.conv1->ne + 3), (std::vector<int64_t>{kD, 8, 2}));
  EXPECT_EQ(t.pos_emb->ne[1], 8);  // a view of the table's first rows
  // The embedding of window 1 is its stem output plus the same positions as window 0's.
  const std::vector<float> embed = f.compute(t.embed, {t.conv1});
  // The stem is an intermediate node of the graph, so it has values to read only after the compute
  // call above.
  const std::vector<float> stem = GraphFixture::read(t.conv1);
  const std::vector<float> pos = GraphFixture::read(f["pos_emb"]);
  for (int64_t w = 0; w < 2; ++w) {
    // One window holds 8 * 16 = 128 values, so window 1 starts at offset 128 in the embedding and
    // the stem. The position index has no window term, because every window starts again at
    // position 0.
    for (int64_t i = 0; i < 8 * kD; ++i) {
      ASSERT_FLOAT_EQ(embed[w * 8 * kD + i], stem[w * 8 * kD + i] + pos[i]) << w << ' ' << i;
    }
  }
}

TEST(StackingProjector, StacksWholeGroupsOfFramesAndMatchesNumpy) {
  struct Case {
    int64_t frames, sequences;
    int32_t ds;
    int64_t tokens;
  };
  // 10 frames in groups of 4 drop their last 2; 40 frames give enough rows for the packed product.
  for (const Case c : {Case{8, 1, 4, 2}, Case{10, 1, 4, 2}, Case{10, 3, 4, 2}, Case{40, 2, 2, 20}, Case{9, 2, 3, 3}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames x " << c.sequences << ", ds " << c.ds);
    const int64_t D = 8, E = 12;
    GraphFixture f;
    f.random("x", {D, c.frames, c.sequences}, 1.0f);
    // The first projection takes a whole stacked group as its input: with ds 4 that is 8 * 4 = 32
    // values.
    f.random("linear_1", {D * c.ds, E}, 0.4f);
    f.random("linear_2", {E, E}, 0.4f);
    ASSERT_TRUE(f.load());
    EXPECT_EQ(stacked_token_count(c.frames, c.ds), c.tokens);
    ggml_tensor* y = stacking_projector(f.ctx(), f["x"], {f["linear_1"], f["linear_2"]}, c.ds);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->ne[0], E);
    // Each sequence drops its own tail. Three sequences of 10 frames in groups of 4 give 2 tokens
    // each; stacking across their borders would make 30 / 4 = 7 in all.
    EXPECT_EQ(y->ne[1], c.tokens);
    EXPECT_EQ(y->ne[2], c.sequences);
    EXPECT_CLOSE(f.compute(y), f.reference("stacking_projector", {{"ds", std::to_string(c.ds)}}), 1e-4, 1e-4);
  }
  GraphFixture f;
  f.random("x", {4, 3}, 1.0f);
  f.random("linear_1", {16, 4});
  f.random("linear_2", {4, 4});
  ASSERT_TRUE(f.load());
  EXPECT_EQ(stacking_projector(f.ctx(), f["x"], {f["linear_1"], f["linear_2"]}, 4), nullptr);  // no whole group
  // A group size of zero has to be refused before it is used as a divisor; the token count answers
  // 0 for it.
  EXPECT_EQ(stacking_projector(f.ctx(), f["x"], {f["linear_1"], f["linear_2"]}, 0), nullptr);
  EXPECT_EQ(stacked_token_count(7, 0), 0);
}

}  // namespace
