#pragma once
// The frame the few-row kernels gemv_q8_0, gemv_q5_k and gemv_f32 share: the input rows of the
// node, and its weight rows handed out in chunks with the bias and the residual added as each
// sum is stored. Each kernel brings its own rounding of the inputs and its own row sums.

#include <algorithm>
#include <cstdint>

#include <ggml.h>

#include "engine/blocks/op_chunks.h"

namespace transcribe {

// Input row r of a few-row product's x, its rows counted over ne1, ne2 and ne3.
inline const float* few_row_input(const ggml_tensor* x, int64_t r) {
  const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
  return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] + i2 * x->nb[2] +
                                        i3 * x->nb[3]);
}

// The node's product, weight row by weight row, in chunks of at least 16 KiB of weights that go
// to whichever thread asks next. A node on one thread takes two at a time, chunk i and chunk i +
// half the count, their rows in turn: one stream of weights held it at 27 GB/s against a 34 GB/s
// read of the same bytes (the loads of each block waited on the memory), and two streams far
// apart, each followed by the prefetcher on its own, read at 30-31. Several threads keep to one
// stream each: two threads with two streams each read a 3B decoder's products at 34 GB/s, with
// one at 46. `row_sums(w_row, r, nx, y, stride)` puts the sums of weight row `w_row` with input
// rows [r, r + nx) (nx ≤ kRowsPerPass) at y[j · stride] (the node's own output, so a sum is stored
// once); the bias (source 2) and the residual (source 3) are added after, where the node has them.
template <int kRowsPerPass, class RowSums>
void few_row_products(ggml_tensor* dst, int nth, RowSums&& row_sums) {
  const ggml_tensor* w = dst->src[0];
  const float* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const float* residual = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
  const int64_t out = w->ne[1], rows = ggml_nrows(dst->src[1]);
  const int64_t per_chunk = op_chunk_items(out, nth, 1, std::max<int64_t>(1, 16384 / static_cast<int64_t>(w->nb[1])));
  const int64_t n_chunks = (out + per_chunk - 1) / per_chunk, streams = nth == 1 ? 2 : 1;
  const int64_t claims = (n_chunks + streams - 1) / streams;
  OpChunks chunks(dst, nth, claims);
  const auto* base = static_cast<const char*>(w->data);
  float* c = static_cast<float*>(dst->data);
  const bool add = bias != nullptr || residual != nullptr;
  // Passes of as even a size as they can be (nine rows in passes of at most five are five and
  // four): the rows of a pass share the unpacking of each weight block, which a short last pass
  // would pay for a row or two. Their sizes are worked out once per node: worked out again for
  // each weight row, with a division, the frame around the row sums took 6 % of a one-thread
  // decode step (3 % now).
  const int64_t passes = (rows + kRowsPerPass - 1) / kRowsPerPass;
  const int64_t pass_base = rows / passes, pass_extra = rows % passes;
  const int64_t row_bytes = static_cast<int64_t>(w->nb[1]);
  const auto weight_row = [&, out, passes, pass_base, pass_extra, row_bytes, add](int64_t o) {
    const char* w_row = base + o * row_bytes;
    for (int64_t p = 0, r = 0; p < passes; ++p) {
      const int nx = static_cast<int>(pass_base + (p < pass_extra ? 1 : 0));
      row_sums(w_row, r, nx, c + r * out + o, out);
      for (int j = 0; add && j < nx; ++j) {
        const int64_t at = (r + j) * out + o;
        const float y = bias != nullptr ? c[at] + bias[o] : c[at];
        c[at] = residual != nullptr ? y + residual[at] : y;
      }
      r += nx;
    }
  };
  for (int64_t claim = 0; chunks.next(&claim);) {
    // The second chunk is past the last on several threads, and for the last claim of an odd count.
    const int64_t a0 = claim * per_chunk, a1 = std::min(out, a0 + per_chunk);
    const int64_t b0 = std::min(out, (claim + claims) * per_chunk), b1 = std::min(out, b0 + per_chunk);
    for (int64_t k = 0; a0 + k < a1 || b0 + k < b1; ++k) {
      if (a0 + k < a1) weight_row(a0 + k);
      if (b0 + k < b1) weight_row(b0 + k);
    }
  }
}

}  // namespace transcribe
