/*
 * Builds two ggml custom nodes for per-channel work on [W, H, C, B] activations and holds the AVX2
 * code that runs them. The two public builders check types, shapes and CPU support and return null
 * when anything does not fit, so the callbacks repeat none of those checks. Settings travel to the
 * callbacks inside the userdata pointer's own bits, and the operands travel as the node's sources.
 * At compute time each thread derives its own range of output rows from ith and nth, so threads
 * write disjoint parts of dst without locking.
 */
#include "engine/blocks/planar_conv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
// Left undefined on other targets, where the #if tests read it as 0 and both builders shrink to
// returning null.
#define VELTO_PLANAR_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_PLANAR_X86

// The convolution's geometry in the node's userdata: strides, paddings and the ReLU, a byte each.
struct PlanarParams {
  // Each value must lie in 0..255 to survive packing. The padding after H is not carried, because
  // the output height already accounts for it.
  int s_w, s_h, pad_w, pad_before, relu;
};

// The pointer's bits are the data, so nothing is allocated or freed and the result must never be
// dereferenced. Strides 2 and 2, paddings 1 and 1 and no ReLU pack to 0x01010202.
void* pack_params(const PlanarParams& p) {
  const uint64_t word = static_cast<uint64_t>(p.s_w & 0xFF) | static_cast<uint64_t>(p.s_h & 0xFF) << 8 |
                        static_cast<uint64_t>(p.pad_w & 0xFF) << 16 | static_cast<uint64_t>(p.pad_before & 0xFF) << 24 |
                        static_cast<uint64_t>(p.relu & 0xFF) << 32;
  void* out = nullptr;
  std::memcpy(&out, &word, sizeof word);
  return out;
}

PlanarParams unpack_params(void* userdata) {
  uint64_t word = 0;
  std::memcpy(&word, &userdata, sizeof word);
  return {static_cast<int>(word & 0xFF), static_cast<int>(word >> 8 & 0xFF), static_cast<int>(word >> 16 & 0xFF),
          static_cast<int>(word >> 24 & 0xFF), static_cast<int>(word >> 32 & 0xFF)};
}

// Addresses the kernel through its byte strides, so w need not be contiguous. The channel sits on
// axis 3, since axis 2 has length 1.
float tap(const ggml_tensor* w, int64_t kx, int64_t ky, int64_t c) {
  const char* e = static_cast<const char*>(w->data) + kx * w->nb[0] + ky * w->nb[1] + c * w->nb[3];
  return w->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(e))
                                  : *reinterpret_cast<const float*>(e);
}

// Eight outputs' inputs at stride 2 from p: p[0], p[2], .., p[14].
__attribute__((target("avx2,fma"))) inline __m256 even_lanes(const float* p) {
  const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
  // The shuffle works within 128-bit halves and yields p[0], p[2], p[8], p[10], p[4], p[6], p[12],
  // p[14]; the permute swaps the middle pairs to restore order. All of p[0..15] is read, one float
  // past the last one used.
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0x88)), 0xD8));
}

// One output row of one channel plane: y[o] = the sum over the kernel rows that fall inside the
// input, then over kx, of tap · input, each input row read through `row` (pad_w zeros first).
__attribute__((target("avx2,fma"))) void planar_row(const ggml_tensor* x, const float* taps, int64_t KW, int64_t KH,
                                                    const PlanarParams& p, int64_t c, int64_t b, int64_t ho,
                                                    float bias, std::vector<float>* row, float* y) {
  const int64_t W = x->ne[0], H = x->ne[1], Wo = (W + 2 * p.pad_w - KW) / p.s_w + 1;
  const int64_t padded = static_cast<int64_t>(row->size());
  float* r = row->data();
  int64_t o = 0;
  const auto input_row = [&](int64_t hi) {
    return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + hi * x->nb[1] + c * x->nb[2] +
                                          b * x->nb[3]);
  };
  // Each kernel row that falls inside the input adds its taps, eight outputs at a time.
  std::fill(y, y + Wo, 0.0f);
  for (int64_t ky = 0; ky < KH; ++ky) {
    // With pad_before 1 and stride 2, output row 0 covers input rows -1, 0 and 1. Row -1 is
    // skipped, which equals adding zeros, and rows past the bottom are dropped the same way.
    const int64_t hi = ho * p.s_h - p.pad_before + ky;
    if (hi < 0 || hi >= H) continue;
    // Overwrites just the W middle floats, so the zero margins on both sides hold for every row.
    std::memcpy(r + p.pad_w, input_row(hi), static_cast<size_t>(W) * sizeof(float));
    const float* k = taps + ky * KW;
    o = 0;
    if (p.s_w == 2) {
      // The last tap's load reaches index 2 * o + KW + 14, which must stay below the buffer's
      // length.
      for (; o + 8 <= Wo && 2 * o + KW + 14 < padded; o += 8) {
        __m256 acc = _mm256_loadu_ps(y + o);
        for (int64_t kx = 0; kx < KW; ++kx) acc = _mm256_fmadd_ps(_mm256_set1_ps(k[kx]), even_lanes(r + 2 * o + kx), acc);
        _mm256_storeu_ps(y + o, acc);
      }
    } else if (p.s_w == 1) {
      for (; o + 8 <= Wo; o += 8) {
        __m256 acc = _mm256_loadu_ps(y + o);
        for (int64_t kx = 0; kx < KW; ++kx) acc = _mm256_fmadd_ps(_mm256_set1_ps(k[kx]), _mm256_loadu_ps(r + o + kx), acc);
        _mm256_storeu_ps(y + o, acc);
      }
    }
    // Finishes what is left after the blocks of eight, and does whole rows for strides other than
    // 1 and 2.
    for (; o < Wo; ++o) {
      float acc = y[o];
      for (int64_t kx = 0; kx < KW; ++kx) acc = std::fma(k[kx], r[o * p.s_w + kx], acc);
      y[o] = acc;
    }
  }
  // Bias and ReLU wait until every kernel row has been added, since clamping a partial sum would
  // change the result.
  for (o = 0; o < Wo; ++o) {
    const float v = y[o] + bias;
    y[o] = p.relu != 0 ? std::max(v, 0.0f) : v;
  }
}

// src[0] x [W, H, C, B], src[1] the kernel [KW, KH, 1, C], src[2] the bias [C] when present.
void planar_conv_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const PlanarParams p = unpack_params(userdata);
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const ggml_tensor* bias = dst->src[2];
  const int64_t KW = w->ne[0], KH = w->ne[1], C = x->ne[2], Ho = dst->ne[1];
  const int64_t rows = Ho * C * dst->ne[3];
  // Neighbouring threads share the same boundary formula, so ranges neither overlap nor leave
  // gaps: 44 rows over 3 threads give 0-14, 14-29 and 29-44, ends excluded.
  const int64_t begin = rows * ith / nth, end = rows * (ith + 1) / nth;
  if (begin >= end) return;
  // The padded input row, long enough for the last block's loads; its margins stay zero.
  thread_local std::vector<float> row;
  // The buffer outlives the call, so it is zeroed again here; an earlier node with another width
  // or padding may have left data where the margins now fall.
  row.assign(static_cast<size_t>(x->ne[0] + 2 * p.pad_w + KW + 16), 0.0f);
  thread_local std::vector<float> taps;
  taps.resize(static_cast<size_t>(KW * KH));
  // No channel is -1, so the first row always loads its taps rather than reusing those of an
  // earlier node.
  int64_t taps_of = -1;
  for (int64_t r = begin; r < end; ++r) {
    // Rows run over H first, then channels, then batches: with Ho 11 and C 4, r = 25 is row 3 of
    // channel 2 in batch 0. Consecutive rows thus mostly share a channel, and its taps are
    // converted once per run.
    const int64_t ho = r % Ho, c = (r / Ho) % C, b = r / (Ho * C);
    if (c != taps_of) {
      for (int64_t ky = 0; ky < KH; ++ky) {
        for (int64_t kx = 0; kx < KW; ++kx) taps[static_cast<size_t>(ky * KW + kx)] = tap(w, kx, ky, c);
      }
      taps_of = c;
    }
    const float bc = bias != nullptr ? static_cast<const float*>(bias->data)[c] : 0.0f;
    float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + ho * dst->nb[1] + c * dst->nb[2] +
                                        b * dst->nb[3]);
    planar_row(x, taps.data(), KW, KH, p, c, b, ho, bc, &row, y);
  }
}

__attribute__((target("avx2,fma"))) void bias_relu_plane(const float* x, float* y, int64_t n, float b, bool relu) {
  const __m256 vb = _mm256_set1_ps(b), zero = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_add_ps(_mm256_loadu_ps(x + i), vb);
    _mm256_storeu_ps(y + i, relu ? _mm256_max_ps(v, zero) : v);
  }
  for (; i < n; ++i) {
    const float v = x[i] + b;
    y[i] = relu ? std::max(v, 0.0f) : v;
  }
}

// src[0] x [W, H, C, B], src[1] the bias [C]; each thread takes whole planes, or rows of them.
void bias_relu_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  // Serves as a flag only; the pointer is never followed.
  const bool relu = userdata != nullptr;
  const ggml_tensor* x = dst->src[0];
  const auto* bias = static_cast<const float*>(dst->src[1]->data);
  const int64_t C = x->ne[2], rows = x->ne[1] * C * x->ne[3];
  const int64_t begin = rows * ith / nth, end = rows * (ith + 1) / nth;
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  // With H 5, C 3, B 2 and 4 threads, the second thread owns rows 7 to 14: one run finishes
  // channel 1 at row 10, the next covers channel 2. Flat offsets work because the builder accepts
  // only a contiguous x.
  for (int64_t r = begin; r < end;) {
    // The rest of this row's plane that is this thread's, in one run.
    const int64_t c = (r / x->ne[1]) % C, plane_end = (r / x->ne[1] + 1) * x->ne[1], stop = std::min(end, plane_end);
    bias_relu_plane(in + r * x->ne[0], out + r * x->ne[0], (stop - r) * x->ne[0], bias[c], relu);
    r = stop;
  }
}

// The callbacks index the bias as a plain float array, hence F32 and contiguous; the count is
// checked, not the shape.
bool channel_vector(const ggml_tensor* t, int64_t C) {
  return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == C;
}

#endif  // VELTO_PLANAR_X86

}  // namespace

ggml_tensor* depthwise_planar_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, int s_w, int s_h, int pad_w,
                                   int pad_h_before, int pad_h_after, ggml_tensor* bias, bool relu) {
#if VELTO_PLANAR_X86
  if (!packed_matmul_supported() || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return nullptr;
  if ((w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) || w->ne[2] != 1 || w->ne[3] != x->ne[2]) return nullptr;
  // Packing keeps the low byte alone, so a stride of 256 would turn into 0 and divide by zero.
  const auto byte = [](int v) { return v >= 0 && v < 256; };
  if (!byte(s_w) || !byte(s_h) || s_w < 1 || s_h < 1 || !byte(pad_w) || !byte(pad_h_before) || pad_h_after < 0) {
    return nullptr;
  }
  if (bias != nullptr && !channel_vector(bias, x->ne[2])) return nullptr;
  const int64_t span_w = x->ne[0] + 2 * pad_w - w->ne[0], span_h = x->ne[1] + pad_h_before + pad_h_after - w->ne[1];
  // Must precede the division, which truncates toward zero: a span of -1 at stride 2 would
  // otherwise pass as one output.
  if (span_w < 0 || span_h < 0) return nullptr;
  // Without a bias just two sources are handed over, and the callback then finds src[2] null and
  // adds 0.
  ggml_tensor* args[3] = {x, w, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, span_w / s_w + 1, span_h / s_h + 1, x->ne[2], x->ne[3], args,
                        bias != nullptr ? 3 : 2, planar_conv_op, GGML_N_TASKS_MAX,
                        pack_params({s_w, s_h, pad_w, pad_h_before, relu ? 1 : 0}));
#else
  (void)ctx, (void)x, (void)w, (void)s_w, (void)s_h, (void)pad_w, (void)pad_h_before, (void)pad_h_after, (void)bias,
      (void)relu;
  return nullptr;
#endif
}

ggml_tensor* channel_bias_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias, bool relu) {
#if VELTO_PLANAR_X86
  if (!packed_matmul_supported() || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || bias == nullptr ||
      !channel_vector(bias, x->ne[2])) {
    return nullptr;
  }
  // The output keeps x's shape, which lets the callback use one row offset for both input and
  // output.
  ggml_tensor* args[2] = {x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2, bias_relu_op,
                        GGML_N_TASKS_MAX, relu ? reinterpret_cast<void*>(uintptr_t{1}) : nullptr);
#else
  (void)ctx, (void)x, (void)bias, (void)relu;
  return nullptr;
#endif
}

}  // namespace transcribe
