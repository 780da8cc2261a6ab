#pragma once
// 2-D convolution over channels-innermost activations ([C, W, H, B]) as one im2col pass and one
// packed product. Every window row gathers whole channel vectors, so the gather is a run of
// contiguous copies (ggml's im2col reads channel planes a float at a time), and the product's
// output is channels-innermost again, ready for the next convolution.

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// A kernel rearranged into the columns' order ([C, KW, KH] per output channel). Convolutions that
// share a weight (chunks run in groups) share one rearranged copy per graph.
struct ChannelsLastKernel {
  ggml_tensor* matrix = nullptr;  // [KW · KH · C, C_out], the weight's type
  int64_t kw = 0, kh = 0;
};

// weight [KW, KH, C, C_out] (F32 or F16, ggml's layout).
ChannelsLastKernel channels_last_kernel(ggml_context* ctx, ggml_tensor* weight);

// x [C, W, H, B] F32, the same `stride` and zero `pad` on both axes, `bias` [C_out] or null:
// returns [C_out, W', H', B] with W' = (W + 2·pad − KW) / stride + 1 (H' alike). Requires
// packed_matmul_supported() for speed (ggml's product otherwise).
ggml_tensor* conv2d_channels_last(ggml_context* ctx, const ChannelsLastKernel& kernel, ggml_tensor* x, int stride,
                                  int pad, ggml_tensor* bias);

}  // namespace transcribe
