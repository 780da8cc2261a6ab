/*
 * Builds two ggml custom nodes, each running a depthwise convolution over time together with the
 * element-wise steps around it. The builders check types, shapes and strides while the graph is
 * made and return null on a mismatch, so the kernels index without checks of their own. The
 * parameters reach the kernels packed into the userdata pointer itself, which leaves nothing to
 * allocate or free. At compute time each thread takes its own range of output rows, widens the
 * taps into a thread-local F32 buffer and writes only its rows.
 */
#include "engine/blocks/depthwise_time.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/blocks/avx2_exp.h"
#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#define VELTO_DW_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_DW_X86

// The node's parameters in its userdata: the padding, and whether the SiLU follows.
constexpr uint64_t kDwSiluBit = uint64_t{1} << 32;

struct DwParams {
  int64_t pad;
  bool silu;
};

// Undoes the packing in depthwise_time_conv: a pad of 4 with SiLU travels as 0x100000004 and comes
// back as {4, true}. The pointer's eight bytes are the value, so it must not be dereferenced.
DwParams dw_params(void* userdata) {
  uint64_t word = 0;
  std::memcpy(&word, &userdata, sizeof word);
  return {static_cast<int64_t>(word & 0xFFFFFFFFu), (word & kDwSiluBit) != 0};
}

const float* opt_data(const ggml_tensor* t) { return t != nullptr ? static_cast<const float*>(t->data) : nullptr; }

// Computes one output frame. t_in is the input frame under tap 0 and may be negative; bias, scale
// and shift are skipped when null. Channels go in blocks of eight, so a block's sum stays in one
// register over all K taps, and the rest go one by one: d = 37 gives four blocks and channels 32
// to 36 singly.
__attribute__((target("avx2,fma,f16c"))) void dw_frame(const float* x, const float* taps, int64_t d, int64_t K,
                                                       int64_t t_in, int64_t T, const float* bias, const float* scale,
                                                       const float* shift, bool silu, float* y) {
  int64_t c = 0;
  for (; c + 8 <= d; c += 8) {
    __m256 sum = _mm256_setzero_ps();
    for (int64_t k = 0; k < K; ++k) {
      const int64_t t = t_in + k;
      // Padding frames hold zeros, so they are skipped instead of read: with t_in = -4, taps 0 to
      // 3 add nothing.
      if (t < 0 || t >= T) continue;
      sum = _mm256_fmadd_ps(_mm256_loadu_ps(taps + k * d + c), _mm256_loadu_ps(x + t * d + c), sum);
    }
    if (bias != nullptr) sum = _mm256_add_ps(sum, _mm256_loadu_ps(bias + c));
    if (scale != nullptr) sum = _mm256_mul_ps(sum, _mm256_loadu_ps(scale + c));
    if (shift != nullptr) sum = _mm256_add_ps(sum, _mm256_loadu_ps(shift + c));
    _mm256_storeu_ps(y + c, silu ? silu8(sum) : sum);
  }
  for (; c < d; ++c) {
    float sum = 0.0f;
    for (int64_t k = 0; k < K; ++k) {
      const int64_t t = t_in + k;
      if (t >= 0 && t < T) sum = std::fma(taps[k * d + c], x[t * d + c], sum);
    }
    if (bias != nullptr) sum += bias[c];
    if (scale != nullptr) sum *= scale[c];
    if (shift != nullptr) sum += shift[c];
    // The single value goes through the same silu8 as the full blocks, so a channel's activation
    // does not depend on which loop handled it.
    y[c] = silu ? _mm256_cvtss_f32(silu8(_mm256_set1_ps(sum))) : sum;
  }
}

// The taps with each tap's channels contiguous ([K, d]), widened where the kernel is F16: tap k
// of channel c lies k · k_stride + c · c_stride bytes into w.
void widen_taps(const ggml_tensor* w, int64_t K, int64_t d, size_t k_stride, size_t c_stride,
                std::vector<float>& taps) {
  taps.resize(static_cast<size_t>(K * d));
  for (int64_t c = 0; c < d; ++c) {
    for (int64_t k = 0; k < K; ++k) {
      const char* e = static_cast<const char*>(w->data) + k * k_stride + c * c_stride;
      taps[static_cast<size_t>(k * d + c)] = w->type == GGML_TYPE_F16
                                                 ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(e))
                                                 : *reinterpret_cast<const float*>(e);
    }
  }
}

// src[0] x [d, T, B], src[1] the kernel [K, 1, d], src[2..4] bias, scale and shift (null when absent).
void dw_custom_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const DwParams p = dw_params(userdata);
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const int64_t d = x->ne[0], T = x->ne[1], K = w->ne[0], T_out = dst->ne[1], rows = T_out * dst->ne[2];
  // Adjacent threads share a bound, so the ranges cover each row once: 26 rows on 3 threads split
  // into 0-8, 8-17 and 17-26, ends excluded. With more threads than rows some ranges are empty.
  const int64_t begin = rows * ith / nth, end = rows * (ith + 1) / nth;
  if (begin >= end) return;
  // One buffer per thread needs no locking and keeps its capacity between calls; the taps are
  // widened anew each time, since the next node may have another kernel.
  thread_local std::vector<float> taps;
  widen_taps(w, K, d, w->nb[0], w->nb[2], taps);
  for (int64_t r = begin; r < end; ++r) {
    // Rows run through the batches in turn: with T_out = 13, row 15 is frame 2 of batch 1.
    const int64_t b = r / T_out, t = r % T_out;
    const auto* xb = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + b * x->nb[2]);
    dw_frame(xb, taps.data(), d, K, t - p.pad, T, opt_data(dst->src[2]), opt_data(dst->src[3]), opt_data(dst->src[4]),
             p.silu, static_cast<float*>(dst->data) + r * d);
  }
}

// src[0] v [d, T, B] (rows contiguous), src[1] the taps (c · K + k), src[2] the mask and src[3]
// the residual (null when absent); the userdata holds the padding.
__attribute__((target("avx2,fma,f16c"))) void fsmn_custom_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  uint64_t word = 0;
  std::memcpy(&word, &userdata, sizeof word);
  // The whole word is the padding here, with no flag bit to mask off as in dw_params.
  const auto pad = static_cast<int64_t>(word);
  const ggml_tensor* v = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const ggml_tensor* mask = dst->src[2];
  const ggml_tensor* residual = dst->src[3];
  const int64_t d = v->ne[0], T = v->ne[1], K = 2 * pad + 1, rows = T * v->ne[2];
  const int64_t begin = rows * ith / nth, end = rows * (ith + 1) / nth;
  if (begin >= end) return;
  thread_local std::vector<float> taps;
  const size_t elt = ggml_type_size(w->type);
  // The strides come from the element size and not from nb, so any contiguous shape holding K · d
  // values in this order will do.
  widen_taps(w, K, d, elt, K * elt, taps);
  // Goes through v's own strides, because v may be a view whose rows lie apart.
  const auto frame = [&](int64_t b, int64_t t) {
    return reinterpret_cast<const float*>(static_cast<const char*>(v->data) + b * v->nb[2] + t * v->nb[1]);
  };
  const auto factor = [&](int64_t b, int64_t t) {
    return *reinterpret_cast<const float*>(static_cast<const char*>(mask->data) + b * mask->nb[2] + t * mask->nb[1]);
  };
  for (int64_t r = begin; r < end; ++r) {
    const int64_t b = r / T, t = r % T;
    const float* self = frame(b, t);
    // The residual and dst are contiguous, so the row number alone finds their frame, unlike v.
    const float* add = residual != nullptr ? static_cast<const float*>(residual->data) + r * d : nullptr;
    float* y = static_cast<float*>(dst->data) + r * d;
    int64_t c = 0;
    for (; c + 8 <= d; c += 8) {
      __m256 sum = _mm256_setzero_ps();
      for (int64_t k = 0; k < K; ++k) {
        const int64_t at = t - pad + k;
        if (at < 0 || at >= T) continue;
        __m256 in = _mm256_loadu_ps(frame(b, at) + c);
        // The factor is applied to the input before the fused multiply-add, giving the rounding of
        // a separate multiplication node.
        if (mask != nullptr) in = _mm256_mul_ps(in, _mm256_set1_ps(factor(b, at)));
        sum = _mm256_fmadd_ps(_mm256_loadu_ps(taps.data() + k * d + c), in, sum);
      }
      // The frame's own values are added unmasked: a frame with factor 0 feeds no tap sum but
      // still passes through to the output. Float addition depends on order, so v goes in before
      // the residual.
      sum = _mm256_add_ps(sum, _mm256_loadu_ps(self + c));
      if (add != nullptr) sum = _mm256_add_ps(sum, _mm256_loadu_ps(add + c));
      _mm256_storeu_ps(y + c, sum);
    }
    for (; c < d; ++c) {
      float sum = 0.0f;
      for (int64_t k = 0; k < K; ++k) {
        const int64_t at = t - pad + k;
        if (at < 0 || at >= T) continue;
        const float in = mask != nullptr ? frame(b, at)[c] * factor(b, at) : frame(b, at)[c];
        sum = std::fma(taps[static_cast<size_t>(k * d + c)], in, sum);
      }
      sum += self[c];
      if (add != nullptr) sum += add[c];
      y[c] = sum;
    }
  }
}

// Null passes, as an absent term is allowed; otherwise the kernel reads d packed floats from the
// data, whatever the tensor's shape.
bool dw_channel_vector(const ggml_tensor* t, int64_t d) {
  return t == nullptr || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == d);
}

#endif  // VELTO_DW_X86

}  // namespace

ggml_tensor* depthwise_time_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* dw_w, int pad, ggml_tensor* bias,
                                 ggml_tensor* scale, ggml_tensor* shift, bool silu) {
#if VELTO_DW_X86
  if (!packed_matmul_supported() || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[3] != 1 || pad < 0) {
    return nullptr;
  }
  if ((dw_w->type != GGML_TYPE_F32 && dw_w->type != GGML_TYPE_F16) || dw_w->ne[1] != 1 || dw_w->ne[2] != x->ne[0]) {
    return nullptr;
  }
  // 21 frames with pad 4 and 9 taps give 21 + 8 - 9 + 1 = 21 frames; a kernel longer than the
  // padded input gives less than 1 and is refused.
  const int64_t d = x->ne[0], T_out = x->ne[1] + 2 * pad - dw_w->ne[0] + 1;
  if (T_out < 1 || !dw_channel_vector(bias, d) || !dw_channel_vector(scale, d) || !dw_channel_vector(shift, d)) {
    return nullptr;
  }
  // The check for a negative pad above matters here: its sign extension would set the SiLU bit.
  const uint64_t word = static_cast<uint64_t>(pad) | (silu ? kDwSiluBit : 0);
  void* userdata = nullptr;
  std::memcpy(&userdata, &word, sizeof word);
  ggml_tensor* args[5] = {x, dw_w, bias, scale, shift};
  // Counts up to the last operand present. An absent one before it stays as a null in its slot, so
  // shift is at src[4] even without bias or scale.
  const int n_args = shift != nullptr ? 5 : scale != nullptr ? 4 : bias != nullptr ? 3 : 2;
  return ggml_custom_4d(ctx, GGML_TYPE_F32, d, T_out, x->ne[2], 1, args, n_args, dw_custom_op, GGML_N_TASKS_MAX,
                        userdata);
#else
  (void)ctx, (void)x, (void)dw_w, (void)pad, (void)bias, (void)scale, (void)shift, (void)silu;
  return nullptr;
#endif
}

ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* dw_w, int pad, ggml_tensor* mask,
                         ggml_tensor* residual) {
#if VELTO_DW_X86
  // Only the step between channels must be one float; the strides between frames and batches are
  // left free, as fsmn_custom_op follows them.
  if (!packed_matmul_supported() || v->type != GGML_TYPE_F32 || v->nb[0] != sizeof(float) || v->ne[3] != 1 ||
      pad < 0) {
    return nullptr;
  }
  const int64_t d = v->ne[0], T = v->ne[1], B = v->ne[2];
  // The kernel derives K from the padding alone, so the tap count must agree with it here: pad 5
  // needs 11 taps per channel.
  if ((dw_w->type != GGML_TYPE_F32 && dw_w->type != GGML_TYPE_F16) || !ggml_is_contiguous(dw_w) ||
      dw_w->ne[0] != 2 * pad + 1 || ggml_nelements(dw_w) != (2 * pad + 1) * d) {
    return nullptr;
  }
  if (mask != nullptr &&
      (mask->type != GGML_TYPE_F32 || mask->ne[0] != 1 || mask->ne[1] != T || mask->ne[2] != B || mask->ne[3] != 1)) {
    return nullptr;
  }
  if (residual != nullptr && (residual->type != GGML_TYPE_F32 || !ggml_is_contiguous(residual) ||
                              residual->ne[0] != d || residual->ne[1] != T || residual->ne[2] != B ||
                              residual->ne[3] != 1)) {
    return nullptr;
  }
  void* userdata = nullptr;
  const auto word = static_cast<uint64_t>(pad);
  std::memcpy(&userdata, &word, sizeof word);
  ggml_tensor* args[4] = {v, dw_w, mask, residual};
  // All four slots are passed, null or not, so the mask and the residual keep fixed positions.
  return ggml_custom_4d(ctx, GGML_TYPE_F32, d, T, B, 1, args, 4, fsmn_custom_op, GGML_N_TASKS_MAX, userdata);
#else
  (void)ctx, (void)v, (void)dw_w, (void)pad, (void)mask, (void)residual;
  return nullptr;
#endif
}

}  // namespace transcribe
