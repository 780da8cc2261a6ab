#pragma once
// ggml's concatenation on the CPU copies one element at a time and splits the work by the third
// axis only, so joining a stream's caches to its chunk (one batch stream, a single plane) ran on
// one thread at a fraction of memory speed. Here contiguous operands are joined in whole runs,
// the output's bytes shared among all threads.

#include <ggml.h>

namespace transcribe {

// ggml_concat(a, b, dim), the same bytes: one node that copies runs when a and b are contiguous
// and of one type, else ggml's own node.
ggml_tensor* concat_runs(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim);

}  // namespace transcribe
