#include "engine/blocks/concat_runs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace transcribe {
namespace {

// The output is `outer` pairs of runs: a's run of ra bytes, then b's of rb. Each thread copies
// its share of the output's bytes, cut at cache lines.
void concat_runs_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const auto dim = static_cast<int>(reinterpret_cast<intptr_t>(userdata));
  size_t ra = ggml_type_size(a->type), rb = ra;
  for (int i = 0; i <= dim; ++i) {
    ra *= static_cast<size_t>(a->ne[i]);
    rb *= static_cast<size_t>(b->ne[i]);
  }
  const size_t pair = ra + rb, total = ggml_nbytes(dst);
  constexpr size_t kLine = 64;
  const size_t lines = (total + kLine - 1) / kLine;
  size_t at = std::min(total, lines * static_cast<size_t>(ith) / static_cast<size_t>(nth) * kLine);
  const size_t end = std::min(total, lines * static_cast<size_t>(ith + 1) / static_cast<size_t>(nth) * kLine);
  auto* out = static_cast<char*>(dst->data);
  const auto* pa = static_cast<const char*>(a->data);
  const auto* pb = static_cast<const char*>(b->data);
  while (at < end) {
    const size_t i = at / pair, within = at % pair;
    if (within < ra) {
      const size_t n = std::min(ra - within, end - at);
      std::memcpy(out + at, pa + i * ra + within, n);
      at += n;
    } else {
      const size_t n = std::min(pair - within, end - at);
      std::memcpy(out + at, pb + i * rb + (within - ra), n);
      at += n;
    }
  }
}

}  // namespace

ggml_tensor* concat_runs(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim) {
  if (a->type != b->type || !ggml_is_contiguous(a) || !ggml_is_contiguous(b) || dim < 0 || dim > 3) {
    return ggml_concat(ctx, a, b, dim);
  }
  for (int i = 0; i < 4; ++i) {
    if (i != dim && a->ne[i] != b->ne[i]) return ggml_concat(ctx, a, b, dim);
  }
  int64_t ne[4] = {a->ne[0], a->ne[1], a->ne[2], a->ne[3]};
  ne[dim] += b->ne[dim];
  ggml_tensor* args[2] = {a, b};
  // The axis rides in the userdata word: a custom node's parameters are ggml's own.
  return ggml_custom_4d(ctx, a->type, ne[0], ne[1], ne[2], ne[3], args, 2, concat_runs_op, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(static_cast<intptr_t>(dim)));
}

}  // namespace transcribe
