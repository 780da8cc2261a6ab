#include "engine/blocks/subsampling.h"

#include <algorithm>
#include <cstdio>

#include "engine/blocks/planar_conv.h"
#include "engine/core/log.h"

namespace transcribe {

namespace {

struct Namer {
  const char* prefix;
  ggml_tensor* operator()(ggml_tensor* t, const char* stage) const {
    if (prefix != nullptr && t != nullptr) {
      char name[64];
      std::snprintf(name, sizeof name, "%s.%s", prefix, stage);
      ggml_set_name(t, name);
    }
    return t;
  }
};

ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  if (b == nullptr) return x;
  return ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1));
}

int64_t conv_out(int64_t n, int64_t k, int stride, int pad) {
  const int64_t span = n + 2 * pad - k;
  return span < 0 ? 0 : span / stride + 1;
}

ggml_tensor* apply_mask(ggml_context* ctx, ggml_tensor* x, const char* name, ggml_tensor** slot) {
  ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
  ggml_set_name(m, name);
  ggml_set_input(m);
  *slot = m;
  return ggml_mul(ctx, x, m);
}

// Where the packed product takes them (one row per output channel), im2col and one product beat
// ggml's direct 2-D kernel on the full convolution many times over and spare the pointwise ones
// ggml_conv_2d's F16 round trip.
ggml_tensor* full_conv(ggml_context* ctx, const ConvImplFlags& flags, ggml_tensor* w, ggml_tensor* x, int pad0,
                       int pad1) {
  if (packed_products_for_rows(w->ne[3])) return conv2d_im2col_f32(ctx, w, x, 2, 2, pad0, pad1);
  return flags.conv2d_direct ? ggml_conv_2d_direct(ctx, w, x, 2, 2, pad0, pad1, 1, 1)
                             : ggml_conv_2d(ctx, w, x, 2, 2, pad0, pad1, 1, 1);
}

ggml_tensor* pointwise_conv(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  if (packed_products_for_rows(w->ne[3])) return conv2d_im2col_f32(ctx, w, x, 1, 1, 0, 0);
  return ggml_conv_2d(ctx, w, x, 1, 1, 0, 0, 1, 1);
}

// The depthwise convolution of a stride-2 stage and its bias, the time axis padded by `before`
// and `after` frames: one node where the CPU takes it.
ggml_tensor* depthwise_stage(ggml_context* ctx, const ConvImplFlags& flags, ggml_tensor* w, ggml_tensor* b,
                             ggml_tensor* x, int pad_w, int before, int after) {
  if (flags.subsampling_depthwise_direct) {
    if (ggml_tensor* fused = depthwise_planar_conv(ctx, x, w, 2, 2, pad_w, before, after, b, false)) return fused;
  }
  if (before != after) {
    x = ggml_pad_ext(ctx, x, 0, 0, before, after, 0, 0, 0, 0);
    before = after = 0;
  }
  x = flags.subsampling_depthwise_direct ? conv_depthwise_direct_f32(ctx, w, x, 2, 2, pad_w, before, 1, 1)
                                         : conv2d_depthwise_im2col(ctx, w, x, 2, 2, pad_w, before, 1, 1);
  return add_channel_bias(ctx, x, b);
}

ggml_tensor* bias_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  if (b != nullptr) {
    if (ggml_tensor* fused = channel_bias_relu(ctx, x, b, true)) return fused;
  }
  return ggml_relu(ctx, add_channel_bias(ctx, x, b));
}

// One stride-2 stage of the subsampling: the full first convolution (pw_w null) or a depthwise +
// pointwise pair, each with its bias, then ReLU. Frequency is padded by 1, time by `before` and
// `after` frames.
struct PreEncodeStage {
  ggml_tensor *conv_w, *conv_b, *pw_w, *pw_b;
  const char *conv_name, *relu_name;
};

ggml_tensor* pre_encode_stage(ggml_context* ctx, const PreEncodeStage& s, const ConvImplFlags& flags,
                              const Namer& name, ggml_tensor* x, int before, int after) {
  if (s.pw_w == nullptr) {
    if (before != after) x = ggml_pad_ext(ctx, x, 0, 0, before, after, 0, 0, 0, 0);
    return name(bias_relu(ctx, full_conv(ctx, flags, s.conv_w, x, 1, before != after ? 0 : before), s.conv_b),
                s.relu_name);
  }
  x = name(depthwise_stage(ctx, flags, s.conv_w, s.conv_b, x, 1, before, after), s.conv_name);
  return name(bias_relu(ctx, pointwise_conv(ctx, s.pw_w, x), s.pw_b), s.relu_name);
}

// Frames [first, end) of level `level`'s output (level 0: the input [F, T, C, B]; level k: after k
// stages; lengths[k] frames each). Each output frame reads input frames 2i - 1 .. 2i + 1, so a
// piece takes its inputs with that margin and pads with zero frames only where the whole input
// ends, as the unpieced convolution's own padding does: every frame comes out as it would there.
ggml_tensor* pre_encode_frames(ggml_context* ctx, const PreEncodeStage* stages, const ConvImplFlags& flags,
                               const Namer& name, ggml_tensor* input, const int64_t* lengths, int level, int64_t first,
                               int64_t end) {
  if (level == 0) {
    return contiguous(ctx, ggml_view_4d(ctx, input, input->ne[0], end - first, input->ne[2], input->ne[3],
                                        input->nb[1], input->nb[2], input->nb[3], first * input->nb[1]));
  }
  const int64_t lo = std::max<int64_t>(0, 2 * first - 1), hi = std::min<int64_t>(lengths[level - 1], 2 * end);
  ggml_tensor* x = pre_encode_frames(ctx, stages, flags, name, input, lengths, level - 1, lo, hi);
  const int64_t before = lo - (2 * first - 1), after = 2 * end - hi;
  return pre_encode_stage(ctx, stages[level - 1], flags, name, x, static_cast<int>(before), static_cast<int>(after));
}

// [F', T', C, B] -> [F'·C, T', B]: feature index f + F'·c.
ggml_tensor* pre_encode_flatten(ggml_context* ctx, const Namer& name, ggml_tensor* cur) {
  const int64_t Fp = cur->ne[0], Tp = cur->ne[1], C = cur->ne[2], B = cur->ne[3];
  cur = name(ggml_permute(ctx, cur, 0, 2, 1, 3), "permuted");  // [F', C, T', B]
  cur = name(ggml_cont(ctx, cur), "flat_pre");
  return name(ggml_reshape_3d(ctx, cur, Fp * C, Tp, B), "flat");
}

}  // namespace

ggml_tensor* causal_pad_2d(bool enabled, ggml_context* ctx, ggml_tensor* x) {
  if (!enabled) return x;
  return ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
}

ggml_tensor* conv2d_depthwise_im2col(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int stride0, int stride1,
                                     int pad0, int pad1, int dil0, int dil1) {
  const int64_t KW = weight->ne[0], KH = weight->ne[1], C = x->ne[2], B = x->ne[3];
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  ggml_tensor* w = ggml_reshape_4d(ctx, weight, KW, KH, 1, C);
  ggml_tensor* xb = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, C * B);
  // [KW·KH, W', H', C·B]
  ggml_tensor* cols = ggml_im2col(ctx, w, xb, stride0, stride1, pad0, pad1, dil0, dil1, true, weight->type);
  const int64_t W2 = cols->ne[1], H2 = cols->ne[2];
  ggml_tensor* c4 = ggml_reshape_4d(ctx, cols, KW * KH, W2 * H2, C, B);
  ggml_tensor* wr = ggml_reshape_4d(ctx, w, KW * KH, 1, C, 1);
  ggml_tensor* r = ggml_mul_mat(ctx, wr, c4);  // [1, W'·H', C, B]
  if (weight->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
  return ggml_reshape_4d(ctx, r, W2, H2, C, B);
}

ggml_tensor* conformer_pre_encode(ggml_context* ctx, const SubsamplingWeights& w, ggml_tensor* mel,
                                  const ConvImplFlags& flags, const char* prefix, const char* family,
                                  SubsamplingMasks* masks) {
  const Namer name{prefix};
  const char* fam = family != nullptr ? family : "conformer";
  const bool causal = flags.causal_subsampling;
  const int pad = causal ? 0 : 1;

  // Each stride-2 stage must leave at least one frame and one frequency bin; ggml would assert.
  int64_t F = mel->ne[1], T = mel->ne[0];
  for (int stage = 0; stage < 3; ++stage) {
    const int64_t extra = causal ? 3 : 0;
    F = conv_out(F + extra, 3, 2, pad);
    T = conv_out(T + extra, 3, 2, pad);
    if (F < 1 || T < 1 || mel->ne[0] < 1 || mel->ne[1] < 1) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s encoder: input too short for the subsampling (%lld frames, %lld bins)",
                     fam, static_cast<long long>(mel->ne[0]), static_cast<long long>(mel->ne[1]));
      return nullptr;
    }
  }
  const int64_t C = w.conv0_w->ne[3];
  if (w.out_w != nullptr && w.out_w->ne[0] != F * C) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", fam,
                   static_cast<long long>(F * C), static_cast<long long>(w.out_w->ne[0]));
    return nullptr;
  }

  ggml_tensor* cur = name(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");  // [n_mels, T, 1, B]

  const int64_t piece = flags.subsampling_piece_frames;
  if (!causal && masks == nullptr && piece > 0 && T > piece) {
    const PreEncodeStage stages[] = {
        {w.conv0_w, w.conv0_b, nullptr, nullptr, "conv0", "relu0"},
        {w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "relu3"},
        {w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "relu6"},
    };
    int64_t lengths[4] = {mel->ne[0], 0, 0, 0};
    for (int k = 1; k < 4; ++k) lengths[k] = conv_out(lengths[k - 1], 3, 2, pad);
    ggml_tensor* flat = nullptr;
    // Left to right, so that each piece's stages are computed, and freed, before the next one's.
    for (int64_t first = 0; first < T; first += piece) {
      ggml_tensor* part = pre_encode_flatten(
          ctx, name, pre_encode_frames(ctx, stages, flags, name, cur, lengths, 3, first, std::min(T, first + piece)));
      flat = flat == nullptr ? part : ggml_concat(ctx, flat, part, 1);
    }
    cur = name(flat, "flat");
  } else {
    cur = causal_pad_2d(causal, ctx, cur);
    cur = name(bias_relu(ctx, full_conv(ctx, flags, w.conv0_w, cur, pad, pad), w.conv0_b), "relu0");  // [F1, T1, C, B]
    if (masks != nullptr) cur = apply_mask(ctx, cur, "pre_encode.valid_mask.s1", &masks->s1);

    struct Stage {
      ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
      const char *dw_name, *relu_name, *mask_name;
      ggml_tensor** slot;
    };
    ggml_tensor* unused = nullptr;
    const Stage stages[] = {
        {w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "relu3", "pre_encode.valid_mask.s2",
         masks != nullptr ? &masks->s2 : &unused},
        {w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "relu6", "pre_encode.valid_mask.s3",
         masks != nullptr ? &masks->s3 : &unused},
    };
    for (const Stage& s : stages) {
      cur = causal_pad_2d(causal, ctx, cur);
      cur = name(depthwise_stage(ctx, flags, s.dw_w, s.dw_b, cur, pad, pad, pad), s.dw_name);
      cur = name(bias_relu(ctx, pointwise_conv(ctx, s.pw_w, cur), s.pw_b), s.relu_name);
      if (masks != nullptr) cur = apply_mask(ctx, cur, s.mask_name, s.slot);
    }
    cur = pre_encode_flatten(ctx, name, cur);
  }
  if (w.out_w == nullptr) return cur;
  ggml_tensor* lin = name(linear(ctx, w.out_w, cur, nullptr), "linear");
  return name(w.out_b != nullptr ? ggml_add(ctx, lin, w.out_b) : lin, "out");
}

}  // namespace transcribe
