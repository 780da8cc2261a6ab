#pragma once
// The product of an F32 weight with one F32 row (a decode step's), as a ggml custom op. ggml's
// dot product for one row keeps its four sums in memory and streams the weight as one front to
// back; this one keeps them in registers and, on one thread, reads two streams of weight rows
// side by side. Each sum is ggml's own: the same four chains of eight lanes and the same
// reduction, so a row whose width is a multiple of 32 has ggml's bits. The values past the last
// step of 32 are added one by one with a fused multiply-add, as ggml's plain loop compiles at -O2
// and -Os; at -O3 (vectorised) and -O0 (unfused) ggml rounds each of them twice.
//
// Shapes follow ggml: w [in, out] (ne0 = in), x [in] (one row in n1, n2, n3), result [out].

#include <ggml.h>

namespace transcribe {

// ggml_mul_mat(w, x) (+ bias, F32 [out]) (+ residual, F32 [out]), each when given, as a custom
// node, or null when the operands do not suit it: w F32 [in, out] with contiguous rows, x one F32
// row, a CPU with AVX2 and FMA. Every thread of the graph takes part; the sums do not depend on
// the thread count.
ggml_tensor* gemv_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                      ggml_tensor* residual = nullptr);

}  // namespace transcribe
