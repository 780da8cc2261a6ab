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

// An FSMN memory block as one node: v + depthwise(v · mask) (+ residual), the depthwise
// convolution over time with `pad` zero frames on each side and K = 2 pad + 1 taps, so the output
// keeps v's frames. v F32 [d, T, B] with contiguous rows and any stride between them (a view of a
// fused projection's output needs no copy); dw_w K · d values, tap k of channel c at c · K + k, F32
// or F16; mask null or F32 [1, T, B], one factor per frame; residual null or a contiguous F32
// [d, T, B]. The taps are summed in ggml's order, then v added, then the residual. Returns a
// contiguous [d, T, B], or null where the CPU lacks AVX2 and FMA or the operands do not fit.
ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* dw_w, int pad, ggml_tensor* mask,
                         ggml_tensor* residual);

}  // namespace transcribe
