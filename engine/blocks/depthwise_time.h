#pragma once
// The middle of the conformer convolution module as one node: the depthwise convolution over time
// with its bias, the folded batch norm's scale and shift, and the SiLU. In ggml these are seven
// nodes (the kernel's transpose among them), each a pass over the activations and, on many
// threads, a barrier.

#include <ggml.h>

namespace transcribe {

// silu?(((depthwise(x) + bias) · scale) + shift) per channel, each term optional: x [d, T, B]
// (channels innermost, contiguous) with `pad` zero frames on each side, dw_w [K, 1, d] F32 or F16;
// the taps are summed in the order of ggml's channels-last kernel. Returns [d, T + 2 pad - K + 1,
// B], or null where the CPU lacks AVX2 and FMA or the operands do not fit (callers then take
// ggml's nodes).
ggml_tensor* depthwise_time_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* dw_w, int pad, ggml_tensor* bias,
                                 ggml_tensor* scale, ggml_tensor* shift, bool silu);

}  // namespace transcribe
