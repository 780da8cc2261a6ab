// The fused depthwise convolution over time against ggml's own nodes (the channels-last
// convolution, the bias, the folded norm's scale and shift) and the blocks' SiLU after them, for
// F32 and F16 kernels, batches, frames at both edges and channel counts that end mid-vector; the
// fused FSMN memory block against the same nodes with the mask, the values and the residual.

#include "engine/blocks/depthwise_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/row_kernels.h"
#include "engine/testing/normal_fill.h"

using namespace transcribe;

namespace {


// Runs the fused node with and without SiLU beside the chain of separate nodes in one graph, then
// compares the three results.
TEST(DepthwiseTimeConv, GivesGgmlsNodesAndTheSiluAfterThem) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA";
  struct Case {
    const char* name;
    int64_t d, T, B, K;
    int pad;
    bool f16, affine;
  };
  // The first four cases keep the frame count (2 pad = K - 1); the last has no padding and shrinks
  // 12 frames to 12 - 4 + 1 = 9. Only the bias-only case leaves scale and shift null.
  const Case cases[] = {
      {"a layer's shape", 64, 21, 1, 9, 4, false, true},
      {"f16 kernel, two batches", 32, 13, 2, 9, 4, true, true},
      {"bias only, narrow kernel", 48, 7, 1, 3, 1, false, false},
      {"channels end mid-vector", 37, 11, 2, 5, 2, false, true},
      {"no padding", 16, 12, 1, 4, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context allocates tensor data itself, so the operands can be filled before the graph
    // exists and the results read straight from data.
    ggml_init_params ip{size_t{16} << 20, nullptr, false};
    ggml_context_ptr ctx(ggml_init(ip));
    velto::engine_testing::NormalFill fill(static_cast<unsigned>(c.d + c.T));
    ggml_tensor* x = fill(ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.d, c.T, c.B));
    ggml_tensor* w = fill(ggml_new_tensor_3d(ctx.get(), c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.K, 1, c.d));
    ggml_tensor* bias = fill(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.d));
    ggml_tensor* scale = c.affine ? fill(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.d)) : nullptr;
    ggml_tensor* shift = c.affine ? fill(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.d)) : nullptr;
    ggml_tensor* plain = depthwise_time_conv(ctx.get(), x, w, c.pad, bias, scale, shift, false);
    ggml_tensor* with_silu = depthwise_time_conv(ctx.get(), x, w, c.pad, bias, scale, shift, true);
    // Null is the builder's refusal, so each case must be one it accepts; otherwise there would be
    // no fused result to compare.
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(with_silu, nullptr);
    // The reference repeats the fused order: convolution, bias, scale, shift. Another order would
    // give other values, since the bias is scaled but the shift is not.
    ggml_tensor* want = ggml_add(ctx.get(), depthwise_conv_channels_last(ctx.get(), x, w, c.pad), bias);
    if (c.affine) want = ggml_add(ctx.get(), ggml_mul(ctx.get(), want, scale), shift);
    want = ggml_cont(ctx.get(), want);
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    for (ggml_tensor* t : {plain, with_silu, want}) ggml_build_forward_expand(g, t);
    // Three threads make the row split matter: 21 rows fall into 0-7, 7-14 and 14-21, while the
    // two-batch cases have a range that crosses from one batch into the next.
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, 3), GGML_STATUS_SUCCESS);
    ASSERT_EQ(plain->ne[1], c.T + 2 * c.pad - c.K + 1);
    ASSERT_EQ(ggml_nelements(plain), ggml_nelements(want));
    const auto* got = static_cast<const float*>(plain->data);
    const auto* ref = static_cast<const float*>(want->data);
    const int64_t n = ggml_nelements(plain);
    // The taps are summed in ggml's order: the same values (to rounding where ggml's scalar loop
    // takes channels past its last vector).
    for (int64_t i = 0; i < n; ++i) {
      ASSERT_NEAR(got[i], ref[i], 1e-6f * (1.0f + std::fabs(ref[i]))) << i;
    }
    // With a multiple of 16 channels neither 8-wide nor 16-wide vectors leave a remainder, so the
    // results must match bit for bit. The case with 37 channels is held only to the tolerance
    // above.
    if (c.d % 16 == 0) {
      EXPECT_EQ(std::memcmp(got, ref, static_cast<size_t>(n) * sizeof(float)), 0);
    }
    std::vector<float> activated(got, got + n);
    // The row kernel sees all n values as one run, whereas the fused node restarts its blocks at
    // each frame. With d = 37, frame 0's channel 32 is a single leftover in the node but an
    // ordinary position in the run, so equal bytes show that the activation does not depend on
    // position.
    silu_row(activated.data(), activated.data(), n);
    EXPECT_EQ(std::memcmp(with_silu->data, activated.data(), static_cast<size_t>(n) * sizeof(float)), 0);
  }
}

// Compares the fused block with separate nodes while v is a view with gaps between its rows, the
// layout the block is meant to read without a copy.
TEST(FsmnMemory, GivesGgmlsNodesReadingTheValuesInPlace) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA";
  struct Case {
    const char* name;
    int64_t d, T, B;
    int pad;
    bool f16, mask, residual;
  };
  // In the last case 11 taps meet 3 frames: at frame 0 only taps 5 to 7 land on input, so both
  // edges cut into the same sum.
  const Case cases[] = {
      {"a layer's shape", 64, 21, 1, 5, false, false, true},
      {"the first layer: no residual", 64, 21, 1, 5, false, false, false},
      {"masked batches", 32, 13, 2, 2, false, true, true},
      {"f16 taps, channels end mid-vector", 37, 9, 2, 3, true, true, false},
      {"fewer frames than taps", 16, 3, 1, 5, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_init_params ip{size_t{16} << 20, nullptr, false};
    ggml_context_ptr ctx(ggml_init(ip));
    velto::engine_testing::NormalFill fill(static_cast<unsigned>(c.d * 7 + c.T));
    const int64_t K = 2 * c.pad + 1;
    // The values are the last third of a fused projection's rows, read where they lie.
    ggml_tensor* qkv = fill(ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 3 * c.d, c.T, c.B));
    // With d = 64 a projection row is 768 bytes and v starts 512 bytes into it, so v's frames are
    // 768 bytes apart although each holds only 256.
    ggml_tensor* v = ggml_view_3d(ctx.get(), qkv, c.d, c.T, c.B, qkv->nb[1], qkv->nb[2], 2 * c.d * sizeof(float));
    ggml_tensor* w = fill(ggml_new_tensor_3d(ctx.get(), c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, K, 1, c.d));
    ggml_tensor* mask = c.mask ? ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, c.T, c.B) : nullptr;
    if (mask != nullptr) {
      // The second sequence ends two frames early.
      for (int64_t i = 0; i < c.T * c.B; ++i) static_cast<float*>(mask->data)[i] = i >= c.T * c.B - 2 ? 0.0f : 1.0f;
    }
    ggml_tensor* residual = c.residual ? fill(ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.d, c.T, c.B)) : nullptr;
    ggml_tensor* got = fsmn_memory(ctx.get(), v, w, c.pad, mask, residual);
    ASSERT_NE(got, nullptr);
    // The reference works from a packed copy, so a wrong stride in the fused node would show up as
    // different values.
    ggml_tensor* vc = ggml_cont(ctx.get(), v);
    ggml_tensor* in = mask != nullptr ? ggml_mul(ctx.get(), vc, mask) : vc;
    // The convolution reads the masked input but the unmasked values are added back, so the masked
    // frames still check that v passes through.
    ggml_tensor* want = ggml_add(ctx.get(), depthwise_conv_channels_last(ctx.get(), in, w, c.pad), vc);
    if (residual != nullptr) want = ggml_add(ctx.get(), want, residual);
    want = ggml_cont(ctx.get(), want);
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    for (ggml_tensor* t : {got, want}) ggml_build_forward_expand(g, t);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, 3), GGML_STATUS_SUCCESS);
    ASSERT_EQ(ggml_nelements(got), ggml_nelements(want));
    const auto* a = static_cast<const float*>(got->data);
    const auto* b = static_cast<const float*>(want->data);
    for (int64_t i = 0; i < ggml_nelements(got); ++i) ASSERT_NEAR(a[i], b[i], 1e-6f * (1.0f + std::fabs(b[i]))) << i;
    if (c.d % 16 == 0) {
      EXPECT_EQ(std::memcmp(a, b, ggml_nbytes(got)), 0);
    }
  }
}

// Starts from operands that fit and then breaks one condition at a time, so each null can be
// traced to the operand that was changed.
TEST(FsmnMemory, RefusesOperandsItCannotRead) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2/FMA";
  // No tensor data is allocated: the builder decides from types, shapes and strides alone, and no
  // graph is computed here.
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 8, 5, 1);
  ggml_tensor* taps = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 3, 1, 8);
  EXPECT_NE(fsmn_memory(ctx.get(), v, taps, 1, nullptr, nullptr), nullptr);
  // The kernel still has 3 taps, while pad 2 calls for 5.
  EXPECT_EQ(fsmn_memory(ctx.get(), v, taps, 2, nullptr, nullptr), nullptr) << "taps not 2 pad + 1";
  // Transposing swaps the strides, so neighbouring values in a row are 32 bytes apart instead of
  // 4.
  EXPECT_EQ(fsmn_memory(ctx.get(), ggml_transpose(ctx.get(), v), taps, 1, nullptr, nullptr), nullptr)
      << "rows not contiguous";
  EXPECT_EQ(fsmn_memory(ctx.get(), v, taps, 1, ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, 4, 1), nullptr), nullptr)
      << "a mask of other frames";
  // Its type, channels and frames match v; only the batch count differs, 2 against 1.
  EXPECT_EQ(fsmn_memory(ctx.get(), v, taps, 1, nullptr, ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 8, 5, 2)), nullptr)
      << "a residual of other batches";
}

}  // namespace
