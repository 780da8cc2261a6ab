/*
 * Performs a 2D convolution on channels-first-in-memory tensors [C, W, H, B] as one matrix
 * product. The kernel is flattened once into a [KW·KH·C, C_out] matrix; a custom op then copies
 * each output position's input patch into a column with the same element order, and the product of
 * the two is reshaped to [C_out, W', H', B]. The two orders must stay identical, or weights would
 * meet the wrong inputs.
 */
#include "engine/blocks/conv2d_channels_last.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/blocks/conv_helpers.h"

namespace transcribe {

namespace {

// Kernel extents, stride and padding travel in the node's userdata word, a byte each (the op
// keeps no other state).
uintptr_t pack_geometry(int64_t kw, int64_t kh, int stride, int pad) {
  // A 3x3 kernel with stride 2 and padding 1 packs to 0x01020303. A value above 255 would spill
  // into its neighbour, so the caller asserts the ranges.
  return static_cast<uintptr_t>(kw) | static_cast<uintptr_t>(kh) << 8 | static_cast<uintptr_t>(stride) << 16 |
         static_cast<uintptr_t>(pad) << 24;
}
int64_t geometry_byte(uintptr_t packed, int i) { return static_cast<int64_t>((packed >> (8 * i)) & 0xff); }

// dst [KW·KH·C, W', H', B]: column (ky·KW + kx)·C + c of output position (ox, oy, b) is
// x[c, ox·stride − pad + kx, oy·stride − pad + ky, b], zero outside x.
void im2col_channels_last_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const auto packed = reinterpret_cast<uintptr_t>(userdata);
  const int64_t KW = geometry_byte(packed, 0), KH = geometry_byte(packed, 1);
  const int64_t stride = geometry_byte(packed, 2), pad = geometry_byte(packed, 3);
  const int64_t C = x->ne[0], W = x->ne[1], H = x->ne[2];
  const int64_t w_out = dst->ne[1], h_out = dst->ne[2], K = dst->ne[0];
  const int64_t positions = w_out * h_out * dst->ne[3];
  // Splits the positions into adjacent ranges, so threads write separate columns and need no lock:
  // 10 positions over 4 threads start at 0, 2, 5 and 7.
  const int64_t begin = positions * ith / nth, end = positions * (ith + 1) / nth;
  const size_t channel_bytes = static_cast<size_t>(C) * sizeof(float);
  for (int64_t pos = begin; pos < end; ++pos) {
    const int64_t ox = pos % w_out, oy = (pos / w_out) % h_out, b = pos / (w_out * h_out);
    float* col = static_cast<float*>(dst->data) + pos * K;
    for (int64_t ky = 0; ky < KH; ++ky) {
      const int64_t iy = oy * stride - pad + ky;
      for (int64_t kx = 0; kx < KW; ++kx, col += C) {
        const int64_t ix = ox * stride - pad + kx;
        if (iy < 0 || iy >= H || ix < 0 || ix >= W) {
          std::memset(col, 0, channel_bytes);
          continue;
        }
        // Copies all C channels of one pixel at once, which requires them to be adjacent floats;
        // the builder makes x contiguous for this.
        std::memcpy(col, static_cast<const char*>(x->data) + ix * x->nb[1] + iy * x->nb[2] + b * x->nb[3],
                    channel_bytes);
      }
    }
  }
}

}  // namespace

ChannelsLastKernel channels_last_kernel(ggml_context* ctx, ggml_tensor* weight) {
  const int64_t KW = weight->ne[0], KH = weight->ne[1], C = weight->ne[2], c_out = weight->ne[3];
  // Channels come first, then kx, then ky, as in the patch columns. The permute only changes
  // strides, so the copy is needed before reshaping.
  ggml_tensor* k = ggml_cont(ctx, ggml_permute(ctx, weight, 1, 2, 0, 3));  // [C, KW, KH, C_out]
  return {ggml_reshape_2d(ctx, k, KW * KH * C, c_out), KW, KH};
}

ggml_tensor* conv2d_channels_last(ggml_context* ctx, const ChannelsLastKernel& kernel, ggml_tensor* x, int stride,
                                  int pad, ggml_tensor* bias) {
  const int64_t KW = kernel.kw, KH = kernel.kh, K = kernel.matrix->ne[0], c_out = kernel.matrix->ne[1];
  GGML_ASSERT(K == KW * KH * x->ne[0] && KW < 256 && KH < 256 && stride > 0 && stride < 256 && pad >= 0 && pad < 256);
  x = contiguous(ctx, x);
  // Integer division drops a last partial step: width 8, kernel 3, padding 1 and stride 2 give 7 /
  // 2 + 1 = 4.
  const int64_t w_out = (x->ne[1] + 2 * pad - KW) / stride + 1, h_out = (x->ne[2] + 2 * pad - KH) / stride + 1;
  ggml_tensor* args[1] = {x};
  const uintptr_t geometry = pack_geometry(KW, KH, stride, pad);
  ggml_tensor* cols = ggml_custom_4d(ctx, GGML_TYPE_F32, K, w_out, h_out, x->ne[3], args, 1, im2col_channels_last_op,
                                     GGML_N_TASKS_MAX, reinterpret_cast<void*>(geometry));
  ggml_tensor* out = linear(ctx, kernel.matrix, ggml_reshape_2d(ctx, cols, K, w_out * h_out * x->ne[3]), bias);
  return ggml_reshape_4d(ctx, out, c_out, w_out, h_out, x->ne[3]);
}

}  // namespace transcribe
