/*
 * Builds the graph part that turns mel features into encoder frames: the input is turned so that
 * frequency is the width, three stages each halve frequency and time, and channels and frequencies
 * are then flattened into one vector per frame for a linear layer. Nothing is computed here. When
 * masks are asked for, the inputs made along the way are handed back through the struct, and the
 * caller must fill them once the graph is allocated.
 */
#include "engine/models/parakeet/pre_encode.h"

#include <cstdio>

#include "engine/core/log.h"

namespace transcribe {
namespace {

ggml_tensor* named(ggml_tensor* t, const char* prefix, const char* stage) {
  if (t != nullptr && prefix != nullptr) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%s", prefix, stage);
    ggml_set_name(t, name);
  }
  return t;
}

// The bias becomes [1, 1, C, 1] so that it broadcasts over frequency, time and batch.
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  if (b == nullptr) return x;
  return ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1));
}

// Two zero rows before and one after on both spatial axes, so a stride-2 3x3 kernel never
// looks at a later frame than the one it produces.
ggml_tensor* causal_pad_2d(bool enabled, ggml_context* ctx, ggml_tensor* x) {
  if (!enabled) return x;
  // 16 bins grow to 19, and the kernel without padding of its own then yields (19 - 3) / 2 + 1 =
  // 9.
  return ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
}

ggml_tensor* masked(ggml_context* ctx, ggml_tensor* x, SubsamplingMasks* masks, ggml_tensor* SubsamplingMasks::*slot,
                    const char* name) {
  if (masks == nullptr) return x;
  // One value per frame and utterance at this stage's own length, broadcast over frequencies and
  // channels.
  ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
  ggml_set_name(m, name);
  ggml_set_input(m);
  masks->*slot = m;
  return ggml_mul(ctx, x, m);
}

ggml_tensor* depthwise(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int pad, bool direct) {
  if (direct) return conv_depthwise_direct_f32(ctx, w, x, 2, 2, pad, pad, 1, 1);
  return ggml_conv_2d_dw(ctx, w, x, 2, 2, pad, pad, 1, 1);
}

}  // namespace

ggml_tensor* conformer_pre_encode(ggml_context* ctx, const SubsamplingWeights& w, ggml_tensor* mel,
                                  const ConvImplFlags& flags, const char* prefix, const char* family,
                                  SubsamplingMasks* masks) {
  const bool causal = flags.causal_subsampling;
  const int pad = causal ? 0 : 1;
  // [n_mels, T, 1, B]: width = frequency, height = time.
  ggml_tensor* x = named(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), prefix, "mel_t");

  x = causal_pad_2d(causal, ctx, x);
  x = flags.conv2d_direct ? ggml_conv_2d_direct(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1)
                          : ggml_conv_2d(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1);
  x = named(add_channel_bias(ctx, x, w.conv0_b), prefix, "conv0");
  x = named(ggml_relu(ctx, x), prefix, "relu0");
  x = masked(ctx, x, masks, &SubsamplingMasks::s1, "pre_encode.valid_mask.s1");

  struct Stage {
    ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
    const char *dw_name, *pw_name, *relu_name, *mask_name;
    ggml_tensor* SubsamplingMasks::*slot;
  };
  const Stage stages[] = {
      {w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "conv3", "relu3", "pre_encode.valid_mask.s2",
       &SubsamplingMasks::s2},
      {w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "conv6", "relu6", "pre_encode.valid_mask.s3",
       &SubsamplingMasks::s3},
  };
  for (const Stage& s : stages) {
    x = causal_pad_2d(causal, ctx, x);
    x = depthwise(ctx, s.dw_w, x, pad, flags.subsampling_depthwise_direct);
    x = named(add_channel_bias(ctx, x, s.dw_b), prefix, s.dw_name);
    x = ggml_conv_2d(ctx, s.pw_w, x, 1, 1, 0, 0, 1, 1);
    x = named(add_channel_bias(ctx, x, s.pw_b), prefix, s.pw_name);
    x = named(ggml_relu(ctx, x), prefix, s.relu_name);
    // Masking follows the bias and ReLU, since a bias would make padded frames non-zero again and
    // the next 3x3 kernel would carry them into valid ones.
    x = masked(ctx, x, masks, s.slot, s.mask_name);
  }

  // [F', T', C, B]
  const int64_t F = x->ne[0], T = x->ne[1], C = x->ne[2], B = x->ne[3];
  // A wrong causal setting shows up here: 16 mels and 4 channels flatten to 8 symmetrically but to
  // 12 causally. Leaving early matters because ggml's matrix product asserts on a width mismatch.
  if (w.out_w != nullptr && w.out_w->ne[0] != F * C) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                   family != nullptr ? family : "conformer", static_cast<long long>(F * C),
                   static_cast<long long>(w.out_w->ne[0]));
    return nullptr;
  }
  x = named(ggml_permute(ctx, x, 0, 2, 1, 3), prefix, "permuted");  // [F', C, T', B]
  // A permuted tensor is not contiguous, and the reshape needs contiguous memory.
  x = named(ggml_cont(ctx, x), prefix, "flat_pre");
  x = named(ggml_reshape_3d(ctx, x, F * C, T, B), prefix, "flat");  // feature = f + F' * c
  x = named(linear(ctx, w.out_w, x, nullptr), prefix, "linear");
  if (w.out_b != nullptr) x = ggml_add(ctx, x, w.out_b);
  return named(x, prefix, "out");
}

}  // namespace transcribe
