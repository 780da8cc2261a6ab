#pragma once
// The exact (erf) GELU of the encoders' feed-forward layers and convolution stems. ggml computes
// it one element at a time through the C library's erff, which made it a tenth of some encoders'
// time; on CPUs with AVX2 and FMA this node evaluates erf as a rational polynomial eight lanes at
// a time, within a few float ulps of erff.

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// 0.5 · x · (1 + erf(x / √2)) elementwise. A custom node when x is contiguous F32 and the CPU
// runs the packed product (AVX2, FMA, F16C: packed_matmul_supported); ggml_gelu_erf otherwise.
ggml_tensor* gelu_exact(ggml_context* ctx, ggml_tensor* x);

// The node's kernel over n floats (any n), for the tests; requires packed_matmul_supported()'s CPU.
void gelu_exact_span(const float* x, float* y, int64_t n);

}  // namespace transcribe
