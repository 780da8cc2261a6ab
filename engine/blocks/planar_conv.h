#pragma once
// The subsampling's per-channel steps over planar activations [W, H, C, B] (W contiguous, one
// plane per channel) as single nodes. ggml runs its depthwise 2-D convolution one tap of one
// output at a time, pads the time axis of a piece of frames by copying it whole, and adds a
// channel's bias through a broadcast it does not vectorise; the ReLU after it is one more pass.

#include <ggml.h>

namespace transcribe {

// The depthwise 2-D convolution of x [W, H, C, B] (F32, contiguous) with w [KW, KH, 1, C] (F32 or
// F16), strides s_w and s_h, zero padding pad_w on both sides of W and pad_h_before / pad_h_after
// on H, plus bias[c] (may be null), then ReLU when `relu`. Returns [W', H', C, B], or null where
// the CPU lacks AVX2 and FMA or the operands do not fit (callers then take ggml's nodes).
ggml_tensor* depthwise_planar_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, int s_w, int s_h, int pad_w,
                                   int pad_h_before, int pad_h_after, ggml_tensor* bias, bool relu);

// x [W, H, C, B] (F32, contiguous) plus bias[c] over each channel's plane, then ReLU when `relu`,
// in one pass. Null where the CPU lacks AVX2 or the operands do not fit.
ggml_tensor* channel_bias_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias, bool relu);

}  // namespace transcribe
