// The run-copying concatenation against ggml's own, byte for byte, on every axis, with runs that
// end mid cache line and more threads than runs.

#include "engine/blocks/concat_runs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

using namespace transcribe;

namespace {

// Builds a graph for this one tensor, runs it and returns a copy of its bytes. Reading ggml_nbytes
// from the start relies on the result being contiguous.
std::vector<char> computed(ggml_context* ctx, ggml_tensor* t, int threads) {
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, t);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, g, threads), GGML_STATUS_SUCCESS);
  const auto* p = static_cast<const char*>(t->data);
  return {p, p + ggml_nbytes(t)};
}

TEST(ConcatRuns, GivesGgmlsBytesOnEveryAxis) {
  struct Case {
    const char* name;
    int dim;
    int64_t a[4], b[4];
    ggml_type type;
    bool transposed_a;  // a non-contiguous operand: ggml's own node
  };
  // The third case has runs of 12 and 20 bytes, 576 in all, or 9 cache lines, so with 16 threads
  // some shares are empty. In the first, a's run ends at byte 1120, halfway through a line.
  const Case cases[] = {
      {"a cache and its chunk's keys", 1, {40, 7, 1, 1}, {40, 3, 1, 1}, GGML_TYPE_F32, false},
      {"two streams side by side", 2, {24, 5, 1, 1}, {24, 5, 1, 1}, GGML_TYPE_F32, false},
      {"convolution frames before a chunk", 0, {3, 9, 2, 1}, {5, 9, 2, 1}, GGML_TYPE_F32, false},
      {"last axis, half floats", 3, {6, 2, 3, 1}, {6, 2, 3, 2}, GGML_TYPE_F16, false},
      {"batched frames", 1, {17, 4, 3, 2}, {17, 1, 3, 2}, GGML_TYPE_F32, false},
      {"transposed operand", 1, {6, 8, 1, 1}, {8, 2, 1, 1}, GGML_TYPE_F32, true},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 3, 16}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ggml_context_ptr ctx(ggml_init({size_t{8} << 20, nullptr, false}));
      const auto filled = [&](const int64_t* ne, int seed) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx.get(), c.type, ne[0], ne[1], ne[2], ne[3]);
        auto* bytes = static_cast<unsigned char*>(t->data);
        // 37 and 251 share no factor, so any 251 bytes in a row differ and a shifted copy shows;
        // the seed tells a's bytes from b's.
        for (size_t i = 0; i < ggml_nbytes(t); ++i) bytes[i] = static_cast<unsigned char>((i * 37 + seed) % 251);
        return t;
      };
      ggml_tensor* a = filled(c.a, 1);
      // Turns {6, 8} into {8, 6}, which then fits b's rows of 8.
      if (c.transposed_a) a = ggml_transpose(ctx.get(), a);
      ggml_tensor* b = filled(c.b, 2);
      ggml_tensor* ours = concat_runs(ctx.get(), a, b, c.dim);
      ggml_tensor* theirs = ggml_concat(ctx.get(), a, b, c.dim);
      // Without this check, a needless fallback would compare ggml's node with itself and pass.
      EXPECT_EQ(ours->op == GGML_OP_CUSTOM, !c.transposed_a);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(ours->ne[i], theirs->ne[i]);
      EXPECT_EQ(computed(ctx.get(), ours, threads), computed(ctx.get(), theirs, threads));
    }
  }
}

}  // namespace
