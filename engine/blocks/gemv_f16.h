#pragma once
// The product of an F16 weight with a few F32 rows (a decode step's), as a ggml custom op. ggml
// rounds the rows to F16 and widens both operands in every dot product; this kernel keeps the
// rows in F32 and widens each weight value once as it streams the weight front to back, so one
// core reads the weights at close to memory speed.
//
// Shapes follow ggml: w [in, out] (ne0 = in), x [in, n1, n2, n3], result [out, n1, n2, n3].

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// Input rows up to which gemv_f16 takes a product (beyond, the packed product does).
inline constexpr int64_t kGemvMaxRows = 31;
// Input rows from which it widens blocks of weight rows once for all of them; fewer rows (a
// decode step's) each stream the weights through one dot product per output.
inline constexpr int64_t kGemvTiledRows = 2;

// Input rows up to which linear() hands an F16 product to gemv_f16: every count it takes, unless
// the packed product runs its AVX-512 tile, which is faster from about a dozen rows on.
int64_t gemv_preferred_rows();

// ggml_mul_mat(w, x) (+ bias, F32 [out]) (+ residual, F32 of the result's shape and contiguous:
// the values of a separate ggml_add), each when given, as a custom node, or null when the operands
// do not suit it: w F16 [in, out] with contiguous rows, x F32 with contiguous rows and at most
// kGemvMaxRows of them, a CPU with AVX2, FMA and F16C. Every thread of the graph takes part; the
// sums do not depend on the thread count.
ggml_tensor* gemv_f16(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                      ggml_tensor* residual = nullptr);

}  // namespace transcribe
