#pragma once
// The encoders' row-wise steps as single custom nodes: a layer norm with its weight and bias, and
// the convolution module's gated linear unit. In ggml each is several nodes (NORM, MUL, ADD;
// SIGMOID, MUL), every one a pass over the activations and, on many threads, a barrier.

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// (x − mean) / sqrt(var + eps) · weight + bias over ne0 of every row of x (F32, rows contiguous,
// any strides between them); weight and bias F32 [ne0] or null. The mean and variance are summed
// in double, as ggml's norm sums them. Null where the CPU lacks AVX2 and FMA or the operands do
// not fit: callers then take ggml's nodes.
ggml_tensor* layer_norm_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps);

// a · sigmoid(g) for the halves of every row of h [2d, ...] (F32, contiguous): a its first d
// values, g its last d; the result is [d, ...]. Null where layer_norm_rows is.
ggml_tensor* glu_rows(ggml_context* ctx, ggml_tensor* h);

// The kernels over one row, for the tests; they require packed_matmul_supported()'s CPU.
void layer_norm_row(const float* x, const float* weight, const float* bias, float* y, int64_t n, float eps);
void glu_row(const float* h, float* y, int64_t d);
// x · sigmoid(x), the activation the packed product applies; `wide` takes its sixteen-lane form
// (a CPU with AVX-512), which gives the same bits.
void silu_row(const float* x, float* y, int64_t n, bool wide = false);

}  // namespace transcribe
