#pragma once
// The product of a Q5_K weight with a few F32 rows (a decode step's, or a speculative check's
// handful), as a ggml custom op. ggml's own kernel for this executable is built for AVX2: it
// widens every 5-bit weight to 16 bits before it multiplies, and a decode step spent most of its
// time there, well short of the memory's speed. This one multiplies the unsigned 5-bit weights
// with the input's bytes in the single VNNI instruction, and the input rows of a step share each
// unpacked block. The rows are rounded to Q8_K as ggml rounds them and every block's integer sums
// are ggml's, so a result is within float rounding of ggml's own product.
//
// Shapes follow ggml: w [in, out] (ne0 = in), x [in, n1, n2, n3], result [out, n1, n2, n3].

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// Input rows up to which gemv_q5_k takes a product.
inline constexpr int64_t kGemvQ5kMaxRows = 16;

// Whether this CPU has the instructions gemv_q5_k's kernel takes: gemv_q8_0's, GFNI and VBMI.
bool gemv_q5_k_supported();

// ggml_mul_mat(w, x) (+ bias, F32 [out]) (+ residual, F32 of the result's shape and contiguous),
// each when given, as a custom node, or null when the operands do not suit it: w Q5_K [in, out]
// with contiguous rows, x F32 with contiguous rows and at most kGemvQ5kMaxRows of them, a CPU
// that gemv_q5_k_supported. Every thread of the graph takes part; the sums do not depend on the
// thread count.
ggml_tensor* gemv_q5_k(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                       ggml_tensor* residual = nullptr);

}  // namespace transcribe
