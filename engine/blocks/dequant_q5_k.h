#pragma once
// ggml's Q5_K rows widened to F32 with AVX-512, for the packed product, which widens a quantized
// weight a block of k at a time before it multiplies: ggml's routine (built for any CPU, a value
// at a time) took about a fifth of a Q5_K prefill's time. The values are ggml's to the bit: d times
// a 6-bit scale and dmin times a 6-bit min are exact in F32 (an F16 times a small integer), and so
// is their product with a 5-bit weight, so the subtraction's one rounding is the only one, as in
// ggml's routine.

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// Whether this CPU runs dequant_q5_k (what packed_matmul_supported asks, and AVX-512 F, BW and VL).
bool dequant_q5_k_supported();

// The k values (a multiple of 256) of the Q5_K super-blocks at x, into y: ggml_to_float_t's form,
// so it stands where ggml's routine would. Only where dequant_q5_k_supported().
void dequant_q5_k(const void* x, float* y, int64_t k);

// The routine the packed product widens Q5_K weights with: dequant_q5_k where this CPU runs it,
// else ggml's own.
ggml_to_float_t q5_k_to_float();

}  // namespace transcribe
