#pragma once
// A cache-blocked, panel-packed F32 matrix product for the encoders' linear layers, run as a ggml
// custom op. ggml's own F32 kernel for this CPU streams whole rows of both operands through each
// small register tile without packing, which leaves most of the FMA units waiting on L2; packing
// the weight into k-major panels (widening F16 and dequantizing Q8_0, the K-quants and the other
// quantized types on the way) keeps one panel in L1 and reuses it against every input row.
//
// Shapes follow ggml: w [in, out] (ne0 = in), x [in, n1, n2, n3], result [out, n1, n2, n3].

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// True when this CPU runs the packed product (x86-64 with AVX2, FMA and F16C). Elsewhere
// `packed_linear` returns null and callers keep ggml_mul_mat.
bool packed_matmul_supported();

// True when it also has AVX-512, where the product runs a tile twice as wide.
bool packed_matmul_wide_tile();

// ggml_mul_mat(w, x) as a custom node, or null when the operands do not suit the kernel: w F32,
// F16, BF16, Q8_0 or another quantized type ggml dequantizes (the K-quants and the rest, a quant
// block dividing `in` and 256) [in, out, b2, b3], x F32 [in, n1, n2, n3], both with contiguous
// rows (any strides between rows and batches); w's batches broadcast over x's as in ggml_mul_mat (n2 % b2 == 0,
// n3 % b3 == 0). A node of its own packs x's rows first, each thread a share; then the threads
// claim chunks of the product (blocks of columns against blocks of rows) until none is left, so
// slower threads take fewer. The result is contiguous F32 [out, n1, n2, n3]. Sums over `in` run
// in F32 in a fixed order that does not depend on the thread count or the chunks.
ggml_tensor* packed_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// packed_mul_mat for one weight matrix (b2 = b3 = 1): a linear layer, with `bias` (null: none)
// added to every output row as the last k block is stored, which saves the graph a pass over the
// output; null when w has batches or the bias does not fit (see packed_bias_fits).
ggml_tensor* packed_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias = nullptr);

// residual + alpha · packed_linear(w, x, bias), the residual connection's add (and scale) made as
// the sums are stored, in the order separate nodes would take (alpha · sum first); null where
// packed_linear is, or when `residual` is not a contiguous F32 tensor of the result's shape.
ggml_tensor* packed_linear_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                    ggml_tensor* residual, float alpha);

// silu(packed_linear(w, x, bias)), the activation applied as the sums are stored (the SiLU of
// engine/blocks, within a few float ulps of ggml's); null where packed_linear is.
ggml_tensor* packed_linear_silu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias);

// Whether packed_linear can add `bias` itself: F32, contiguous, one value per output column.
bool packed_bias_fits(const ggml_tensor* w, const ggml_tensor* bias);

// Whether `residual` can be added where the sums of w · x are stored: F32, contiguous, the
// result's own shape.
bool residual_fits(const ggml_tensor* w, const ggml_tensor* x, const ggml_tensor* residual);

// The panels the packed product reads its input rows from, for an op that makes its rows in that
// layout instead of writing them out for a packing node to read back (the attention's softmax):
// panels of packed_panel_rows() rows, k-major (row r's value k at panel r / R, k · R + r % R),
// each batch's rows starting a panel of their own; rows past a batch's are zero.
int64_t packed_panel_rows();
// Floats of the panels of `batches` batches of `rows` rows of `in` values.
int64_t packed_panels_floats(int64_t in, int64_t rows, int64_t batches);
// One panel (packed_panel_rows() · in values and a little slack, as packed_panels_floats counts)
// from n_rows ≤ packed_panel_rows() contiguous rows of `in` values at `rows`.
void pack_panel(const float* rows, int64_t n_rows, int64_t in, float* dst);
// Whether a product of `rows` input rows a batch takes the few-row kernel (a CPU with AVX-512),
// which reads the rows as they are, so no panels are made for it.
bool packed_few_rows_kernel(int64_t rows);
// Whether packed_mul_mat_panels takes w against n1 rows in n2 x n3 batches.
bool packed_panels_fit(const ggml_tensor* w, int64_t n1, int64_t n2, int64_t n3);
// packed_mul_mat(w, x) for x [in, n1, n2, n3] given as its panels (F32, packed_panels_floats of
// them): the same sums in the same order. Null where packed_panels_fit says no.
ggml_tensor* packed_mul_mat_panels(ggml_context* ctx, ggml_tensor* w, ggml_tensor* panels, int64_t n1, int64_t n2,
                                   int64_t n3);
// A few-row product's custom node: w · x of shape [out, x's rows...] computed by `fun` on every
// thread, reading w, x, then the bias and the residual where given (sources 2 and 3); null when
// the bias or the residual does not fit (see packed_bias_fits and residual_fits).
ggml_tensor* few_row_product_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                  ggml_tensor* residual, ggml_custom_op_t fun);

// Tests: while set, every thread's packing buffers count as unobtainable, so products take the
// unpacked path a failed allocation falls back to.
void packed_matmul_fail_scratch_for_tests(bool fail);

// Tests: while set, products keep to the AVX2 tile on a CPU with AVX-512 (whose wider tile must
// give the same sums).
void packed_matmul_avx2_only_for_tests(bool only);

}  // namespace transcribe
