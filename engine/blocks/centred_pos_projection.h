#pragma once
// A relative-position table centred on position 0 (fill_rel_pos_table(2n - 1, d, n - 1)) holds
// each sinusoid twice: the row of -p is the row of p with its sines negated. So its projection
// W · row(±p) = C(p) ± S(p), where S sums the sines against W's even columns and C the cosines
// against its odd ones, and the n rows of p >= 0 give all 2n - 1 in half the multiply-adds of
// projecting the table itself (some 7 % of a conformer layer's).

#include <ggml.h>

namespace transcribe {

// W · pos_emb ([out, 2n - 1]) for such a table, pos_emb [in, 2n - 1] (row j for position
// n - 1 - j) and w [in, out] in F32 or F16. Null when it does not apply: another weight type,
// an odd width, an even number of rows, or rows too few for the packed product.
ggml_tensor* centred_pos_projection(ggml_context* ctx, ggml_tensor* w, ggml_tensor* pos_emb);

}  // namespace transcribe
