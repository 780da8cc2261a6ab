#pragma once
// Softmax over the rows of attention scores, as a ggml custom op with an eight-lane exp. ggml's
// kernel passes over each row four times (copy and scale, maximum, exp and sum, normalise); this
// one passes three times with the scale folded into the exp, which matters where the scores of
// long self-attention are the largest tensors of a layer.

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// softmax(scale · row) over ne0 for every row of x (F32, contiguous); a row whose every value
// is −inf gives zeros. ggml_soft_max_ext(x, null, scale, 0) on CPUs packed_matmul_supported()
// refuses.
ggml_tensor* softmax_rows(ggml_context* ctx, ggml_tensor* x, float scale);

// softmax(scale · (x + add)) over the rows, `add` read through its own strides (a view whose
// rows overlap is fine: the attention's relative-position scores are read so) and the sum made
// as the rows are read, instead of a pass that writes it out first. `add` has x's shape with
// contiguous rows; elsewhere it is ggml's add and softmax_rows.
ggml_tensor* softmax_rows_plus(ggml_context* ctx, ggml_tensor* x, ggml_tensor* add, float scale);

// softmax(scale · (x + add)) over the rows of x (F32 rows, any strides; `add` null or as for
// softmax_rows_plus), written straight into the panels a packed product reads its input rows
// from (see packed_mul_mat_panels), each of x's ne2 x ne3 batches starting a panel of its own:
// the values softmax_rows_plus gives, packed. Null where that CPU's kernel does not run.
ggml_tensor* softmax_rows_panels(ggml_context* ctx, ggml_tensor* x, ggml_tensor* add, float scale);

// softmax(scale · x + mask) over the rows of x (F32, contiguous), as ggml_soft_max_ext(x, mask,
// scale, 0) gives it: the F16 mask [ne0, ≥ ne1, ne2 or 1, ne3 or 1] broadcast over x's heads and
// lanes and read through its own strides (some columns of some rows of a larger mask need no
// copy), each row read twice instead of widened into a copy of the scores. A row whose every
// value is −inf gives zeros. Elsewhere ggml's softmax.
ggml_tensor* softmax_rows_masked(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, float scale);
// The same written over x (a view of it), for scores nothing reads again: a long prompt's block of
// scores is tens of MiB, and a second copy of them was most of a prompt pass's peak.
ggml_tensor* softmax_rows_masked_inplace(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, float scale);

// The kernel over one row of n values; requires packed_matmul_supported()'s CPU. `log_sum`, when
// given, receives log Σ exp(scale · x) (−inf for a row of −inf), which lets softmaxes of a row's
// pieces be joined.
void softmax_row(const float* x, float* y, int64_t n, float scale, float* log_sum = nullptr);

}  // namespace transcribe
