#include "engine/blocks/stacking_projector.h"

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gelu.h"

namespace transcribe {

int64_t stacked_token_count(int64_t frames, int32_t ds) { return ds < 1 || frames < 0 ? 0 : frames / ds; }

ggml_tensor* stacking_projector(ggml_context* ctx, ggml_tensor* x, const StackingProjectorWeights& w, int32_t ds) {
  const int64_t D = x->ne[0], T = x->ne[1], B = x->ne[2];
  const int64_t n = stacked_token_count(T, ds);
  if (n < 1) return nullptr;
  if (n * ds != T) {
    // The tail that fills no whole group: keep the first n · ds frames of every sequence.
    x = ggml_view_3d(ctx, x, D, n * ds, B, x->nb[1], x->nb[2], 0);
  }
  // Frames t · ds … t · ds + ds - 1 of a sequence become column t: [ds · D, n · B].
  ggml_tensor* stacked = ggml_reshape_2d(ctx, contiguous(ctx, x), D * ds, n * B);
  ggml_tensor* y = linear(ctx, w.linear_2, gelu_exact(ctx, linear(ctx, w.linear_1, stacked, nullptr)), nullptr);
  return B == 1 ? y : ggml_reshape_3d(ctx, y, y->ne[0], n, B);
}

}  // namespace transcribe
