#pragma once
// The product of a Q8_0 weight with a few F32 rows (a decode step's), as a ggml custom op. ggml's
// kernels for this executable are built for AVX2, whose byte dot product takes two instructions
// and a register of ones; this one takes the single VNNI instruction on a CPU that has it, and
// the input rows of a batched step share each weight block. The rows are rounded to Q8_0 as ggml
// rounds them and each block summed as ggml sums it; the blocks' sums are added in two chains
// rather than one, so a result is within float rounding of ggml's own product.
//
// Shapes follow ggml: w [in, out] (ne0 = in), x [in, n1, n2, n3], result [out, n1, n2, n3].

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// Input rows up to which gemv_q8_0 takes a product.
inline constexpr int64_t kGemvQ8MaxRows = 16;

// Whether this CPU runs gemv_q8_0 (AVX-512 VNNI with its 256-bit forms, F16C and FMA).
bool gemv_q8_0_supported();

// ggml_mul_mat(w, x) (+ bias, F32 [out]) (+ residual, F32 of the result's shape and contiguous:
// the values of a separate ggml_add), each when given, as a custom node, or null when the operands
// do not suit it: w Q8_0 [in, out] with contiguous rows, x F32 with contiguous rows and at most
// kGemvQ8MaxRows of them, a CPU that gemv_q8_0_supported. Every thread of the graph takes part
// (each rounds the input rows for itself, which costs less than a barrier); the sums do not depend
// on the thread count.
ggml_tensor* gemv_q8_0(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                       ggml_tensor* residual = nullptr);

}  // namespace transcribe
