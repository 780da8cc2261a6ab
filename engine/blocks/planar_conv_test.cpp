// The subsampling's fused per-channel nodes against ggml's own (a time pad, the direct depthwise
// convolution, the broadcast bias, ReLU): strides 1 and 2, both paddings, F16 kernels, batches,
// and rows whose outputs end mid-vector.

#include "engine/blocks/planar_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/packed_matmul.h"
#include "engine/testing/normal_fill.h"

using namespace transcribe;

namespace {

// Computes t on three threads, so the custom nodes' row splitting is exercised too, and copies the
// values out of the context. The status check is an EXPECT because gtest's ASSERT macros cannot be
// used in a function that returns a value.
std::vector<float> computed(ggml_context* ctx, ggml_tensor* t) {
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, t);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, g, 3), GGML_STATUS_SUCCESS);
  const auto* p = static_cast<const float*>(t->data);
  return {p, p + ggml_nelements(t)};
}

TEST(DepthwisePlanarConv, GivesGgmlsPaddedConvolutionBiasAndRelu) {
  // Without the CPU support the builder returns null, and the ASSERT_NE below would fail.
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA";
  struct Case {
    const char* name;
    int64_t W, H, C, B, KW, KH;
    int s_w, s_h, pad_w, before, after;
    bool f16, bias, relu;
  };
  // The width of 37 gives (37 + 2 - 3) / 2 + 1 = 19 outputs, two blocks of eight and three
  // scalars. In the two-batch case the last output row starts at input row 8 of 9, so two of its
  // three kernel rows fall into the bottom padding.
  const Case cases[] = {
      {"a subsampling stage", 64, 21, 4, 1, 3, 3, 2, 2, 1, 1, 1, true, true, false},
      {"a piece: one frame short before, none after", 32, 11, 3, 1, 3, 3, 2, 2, 1, 1, 0, false, true, false},
      {"two batches, ReLU", 40, 9, 2, 2, 3, 3, 2, 2, 1, 0, 2, false, true, true},
      {"outputs end mid-vector", 37, 7, 2, 1, 3, 3, 2, 2, 1, 1, 1, false, false, false},
      {"stride one, wide kernel", 29, 8, 3, 1, 5, 2, 1, 1, 2, 0, 1, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tensor data lives in this context as well, so each case gets a fresh one that must hold both
    // graphs.
    ggml_context_ptr ctx(ggml_init({size_t{32} << 20, nullptr, false}));
    velto::engine_testing::NormalFill fill;
    ggml_tensor* x = fill(ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.W, c.H, c.C, c.B));
    ggml_tensor* w = fill(ggml_new_tensor_4d(ctx.get(), c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.KW, c.KH, 1, c.C));
    ggml_tensor* b = c.bias ? fill(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.C)) : nullptr;
    ggml_tensor* ours = depthwise_planar_conv(ctx.get(), x, w, c.s_w, c.s_h, c.pad_w, c.before, c.after, b, c.relu);
    ASSERT_NE(ours, nullptr);
    // The direct convolution takes one padding for both sides of H, so uneven padding is applied
    // beforehand and the convolution is given 0 there.
    ggml_tensor* padded = ggml_pad_ext(ctx.get(), x, 0, 0, c.before, c.after, 0, 0, 0, 0);
    // Widening F16 to F32 is exact, so both sides multiply by the same taps.
    ggml_tensor* w32 = c.f16 ? ggml_cast(ctx.get(), w, GGML_TYPE_F32) : w;
    ggml_tensor* theirs = ggml_conv_2d_dw_direct(ctx.get(), w32, padded, c.s_w, c.s_h, c.pad_w, 0, 1, 1);
    if (b != nullptr) theirs = ggml_add(ctx.get(), theirs, ggml_reshape_4d(ctx.get(), b, 1, 1, c.C, 1));
    if (c.relu) theirs = ggml_relu(ctx.get(), theirs);
    // Equal shapes come first, because the loop below indexes got by want's size.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(ours->ne[i], theirs->ne[i]) << "axis " << i;
    const std::vector<float> got = computed(ctx.get(), ours), want = computed(ctx.get(), theirs);
    for (size_t i = 0; i < want.size(); ++i) {
      // The limit is absolute near zero and relative for large values, 4e-5 at 3, since the two
      // sides may round their sums differently.
      ASSERT_NEAR(got[i], want[i], 1e-5f * (1.0f + std::fabs(want[i]))) << "element " << i;
    }
  }
}

TEST(ChannelBiasRelu, GivesGgmlsBroadcastAddAndRelu) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA";
  for (const bool relu : {false, true}) {
    SCOPED_TRACE(relu ? "with ReLU" : "bias only");
    ggml_context_ptr ctx(ggml_init({size_t{8} << 20, nullptr, false}));
    velto::engine_testing::NormalFill fill;
    // A plane holds 13 * 5 = 65 floats, so a whole-plane run ends with one scalar element after
    // eight vectors.
    ggml_tensor* x = fill(ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 13, 5, 3, 2));
    ggml_tensor* b = fill(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 3));
    ggml_tensor* ours = channel_bias_relu(ctx.get(), x, b, relu);
    ASSERT_NE(ours, nullptr);
    ggml_tensor* theirs = ggml_add(ctx.get(), x, ggml_reshape_4d(ctx.get(), b, 1, 1, 3, 1));
    if (relu) theirs = ggml_relu(ctx.get(), theirs);
    // Exact equality is fair here: each element is a single float addition, with no summing order
    // to differ.
    EXPECT_EQ(computed(ctx.get(), ours), computed(ctx.get(), theirs));
  }
}

}  // namespace
