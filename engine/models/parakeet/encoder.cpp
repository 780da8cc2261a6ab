/*
 * Lays out the encoder as a ggml graph, computing nothing itself. Mel frames go through the
 * subsampling, then optionally a frame selection and the speaker kernels, then the conformer
 * blocks and, if enabled, a prompt projection. Each optional stage creates its own input tensors
 * and records them in the EncoderGraph, so a null field means that the stage is absent. The mask
 * and position-table helpers hold the layout rules that the filled-in data has to follow. The
 * order of stages matters, since later shapes are read from the current frame count.
 */
#include "engine/models/parakeet/encoder.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/blocks/conformer.h"
#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/parakeet/names.h"

namespace transcribe::parakeet {

ConvImplFlags conv_flags(const ParakeetHParams& hp, const char* device_name) {
  ConvImplFlags f;
  f.pointwise_direct = use_direct_pointwise_conv(device_name);
  f.conv2d_direct = true;
  f.depthwise_direct = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  const bool metal = device_name != nullptr && (std::strstr(device_name, "Metal") != nullptr ||
                                                std::strstr(device_name, "metal") != nullptr);
  // The blocks' and the subsampling's depthwise kernels share one pair of environment variables,
  // so an override moves both together. Only the defaults differ: on Metal the subsampling starts
  // with the direct kernel off.
  f.subsampling_depthwise_direct = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
  f.causal_subsampling = hp.att_context_style == kAttChunkedLimited;
  return f;
}

// With left 70 and right 10 the table has 81 rows and the centre is row 70. Without a window, 50
// frames give 99 rows and the centre is (99 - 1) / 2 = 49. Whatever fills the table must put its
// zero offset at this same row.
int32_t pos_table_centre(const ParakeetHParams& hp, int32_t n_pos) {
  const bool window = hp.att_context_style != kAttChunkedLimited && hp.att_context_left >= 0 && hp.att_context_right >= 0;
  return window ? hp.att_context_left : (n_pos - 1) / 2;
}

ConformerLayerOptions layer_options(const ParakeetHParams& hp, int32_t flash_kv_type, const ConvImplFlags& flags) {
  // The environment call takes two flags; just the first matters here, and the second is dropped.
  bool flash = true, unused = false;
  apply_flash_attn_env(&flash, &unused);
  return ConformerLayerOptions{
      .d_model = hp.d_model,
      .n_heads = hp.n_heads,
      .conv_kernel_size = hp.conv_kernel,
      .flash_kv_type = flash_kv_type == kKvF16 ? GGML_TYPE_F16 : flash_kv_type == kKvKeepF32 ? 0 : kFlashKvTypeAuto,
      .flash_attn = flash,
      .conv_impl = flags,
      .att_context_left = hp.att_context_left,
      .att_context_right = hp.att_context_right,
      .conv_context_left = hp.conv_context_left,
      .conv_context_right = hp.conv_context_right,
      .conv_norm_layer_norm = hp.conv_norm_type == kConvLayerNorm ? 1 : 0,
  };
}

// Without a speaker pass both mask fields keep their null, which is how inject_speaker_kernels
// knows to take its unmasked path. The name buffer can be reused because ggml copies the name into
// the tensor.
void speaker_mask_inputs(ggml_context* ctx, bool speaker_pass, int64_t n_frames, const char* prefix, EncoderGraph* g,
                         int64_t batch) {
  if (!speaker_pass) return;
  char name[64];
  g->spk_mask_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, n_frames, batch);
  std::snprintf(name, sizeof name, "%sspk_mask.in", prefix);
  ggml_set_name(g->spk_mask_in, name);
  ggml_set_input(g->spk_mask_in);
  g->bg_mask_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, n_frames, batch);
  std::snprintf(name, sizeof name, "%sbg_mask.in", prefix);
  ggml_set_name(g->bg_mask_in, name);
  ggml_set_input(g->bg_mask_in);
}

// Session codes sit one above ggml's type numbers, so they can't be passed through as they are: a
// session's 1 (keep F32) would be read as ggml's 1, which is F16.
int32_t encoder_kv_type(int32_t session_kv_type) {
  if (session_kv_type == 2) return kKvF16;
  if (session_kv_type == 1) return kKvKeepF32;
  return kKvAuto;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 const EncoderGraphOptions& options) {
  EncoderGraph g;
  const int32_t n_mel_frames = options.n_mel_frames;
  const ChunkConfig* chunk = options.chunk;
  // A batch of zero or less counts as one utterance, and padding masks are dropped unless there
  // are at least two.
  const int32_t B = options.batch < 2 ? 1 : options.batch;
  const bool pad_masks = B >= 2 && options.padding_masks;
  if (ctx == nullptr || n_mel_frames < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
    return g;
  }
  // These checks come before any tensor is created, so a refused call leaves the context untouched
  // and returns a record whose ok() is false.
  if (hp.subsampling_factor != 8) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
    return g;
  }
  if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
                   hp.num_mels, 8);
    return g;
  }
  // Time is the innermost dimension here, whereas after the subsampling it is the second one, with
  // the features innermost.
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, B);
  if (mel == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
    return g;
  }
  ggml_set_name(mel, "mel.in");
  ggml_set_input(mel);
  g.mel_in = dump_mark_output(mel);

  const ConvImplFlags flags = options.conv != nullptr ? *options.conv : conv_flags(hp, options.device_name);
  ggml_tensor* x = conformer_pre_encode(ctx, w.pre_encode, mel, flags, "enc.pre_encode", names::kArchitecture,
                                        pad_masks ? &g.pre_encode_masks : nullptr);
  if (x == nullptr) return g;
  g.taps.pre_encode_out = dump_mark_output(x);
  if (hp.xscaling) {
    // The scale is the square root of the width: with d_model 1024 each value is multiplied by 32.
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    ggml_set_name(x, "enc.pre_encode.xscaled");
  }
  // A speaker pass asked for with a batch of two or more is ignored without an error. The
  // selection has to come before the masks and T are sized: if 40 of 100 frames are kept, the
  // masks, position table and blocks all work on 40.
  const bool speaker_pass = B == 1 && options.speaker_masked;
  if (speaker_pass && options.kept_frames > 0) {
    g.mt_keep_in = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, options.kept_frames);
    ggml_set_name(g.mt_keep_in, "mt_keep.in");
    ggml_set_input(g.mt_keep_in);
    x = ggml_get_rows(ctx, x, g.mt_keep_in);
    ggml_set_name(x, "enc.pre_encode.mt_gathered");
  }
  if (hp.spk_kernel_enabled) {
    speaker_mask_inputs(ctx, speaker_pass, x->ne[1], "", &g);
    x = inject_speaker_kernels(ctx, x, w.spk_kernels, true, g.spk_mask_in, g.bg_mask_in);
    ggml_set_name(x, "enc.pre_encode.spk_injected");
  }
  const int64_t T = x->ne[1];

  if (hp.n_layers > 0) {
    // The style with right context uses a T x T mask only for a buffered window. For a whole
    // utterance it falls back to limited attention when both contexts are non-negative.
    const bool chunked = hp.att_context_style == kAttChunkedLimited ||
                         (hp.att_context_style == kAttChunkedLimitedWithRc && chunk != nullptr);
    // A limited window needs one row per reachable offset, left + right + 1. Otherwise any frame
    // may be paired with any other, so offsets run from T - 1 down to -(T - 1), which makes 2T - 1
    // rows.
    const int64_t P = (!chunked && hp.att_context_left >= 0 && hp.att_context_right >= 0)
                          ? int64_t{hp.att_context_left} + hp.att_context_right + 1
                          : 2 * T - 1;
    g.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_model, P);
    ggml_set_name(g.pos_emb_in, "pos_emb.in");
    ggml_set_input(g.pos_emb_in);
    if (chunked) {
      g.chunked_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, 1);
      ggml_set_name(g.chunked_mask_in, "attn.chunked_mask.in");
      ggml_set_input(g.chunked_mask_in);
    }
    // A window that is completely real audio (valid equal to T) gets no mask, nor does a negative
    // count.
    if (chunk != nullptr && chunk->valid >= 0 && chunk->valid < T) {
      g.conv_pad_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, 1);
      ggml_set_name(g.conv_pad_mask_in, "conv.pad_mask.in");
      ggml_set_input(g.conv_pad_mask_in);
    }
    // Both tensors describe the same padding, but the batch sits in dimension 3 for attention and
    // in dimension 2 for the convolutions, so each needs its own.
    if (pad_masks) {
      g.attn_pad_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, B);
      ggml_set_name(g.attn_pad_mask_in, "attn.pad_mask.in");
      ggml_set_input(g.attn_pad_mask_in);
      g.conv_pad_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, B, 1);
      ggml_set_name(g.conv_pad_mask_in, "conv.pad_mask.batch.in");
      ggml_set_input(g.conv_pad_mask_in);
    }

    ConformerLayerOptions o = layer_options(hp, options.flash_kv_type, flags);
    o.att_mask_mode = chunked ? 1 : 0;
    // True when the zero offset is the middle row. Contexts 128 and 128 give 2 * 128 + 1 = 257 =
    // P; contexts 70 and 10 give 141 against 81, so the table is lopsided. A full table of 2T - 1
    // rows is centred by construction.
    o.pos_emb_centred = 2 * pos_table_centre(hp, static_cast<int32_t>(P)) + 1 == P;
    o.att_mask = g.chunked_mask_in;
    o.att_bias = g.attn_pad_mask_in;
    // The padded-batch mask is [T, 1, B] per the conv module's broadcast.
    o.conv_time_mask = g.conv_pad_mask_in == nullptr
                           ? nullptr
                           : ggml_reshape_3d(ctx, g.conv_pad_mask_in, T, 1, pad_masks ? B : 1);

    // The hook is built from this object's address, so it must outlive the loop that runs block 0.
    Block0TapState tap_state{.taps = &g.taps, .prefix = names::kDumpEncoderPrefix};
    const StageHook block0_hook = block0_tap_hook(&tap_state);
    for (int32_t il = 0; il < hp.n_layers; ++il) {
      x = conformer_block(ctx, x, g.pos_emb_in, w.layers[static_cast<size_t>(il)].block, o,
                          il == 0 ? &block0_hook : nullptr);
      if (x == nullptr) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: conformer block %d refused its geometry", il);
        // An empty record is returned rather than g, so no half-built graph can be mistaken for a
        // usable one. Nodes already added stay in the caller's context.
        return EncoderGraph{};
      }
      g.block_outs.push_back(x);
      tap_block_output(&g.taps, il, hp.n_layers, x);
    }
  }
  g.encoder_out = x;
  ggml_set_name(x, names::kDumpEncoderFinal);
  g.out = x;

  if (hp.prompt_enabled) {
    // At this point g.out is still the unprompted encoder output. Marking it now keeps the
    // allocator from reusing its memory once the prompt layers have read it, so both results can
    // be read after the run.
    ggml_set_output(g.out);
    g.prompt_one_hot_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, T, B, 1);
    if (g.prompt_one_hot_in == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
      return EncoderGraph{};
    }
    ggml_set_name(g.prompt_one_hot_in, "prompt.one_hot.in");
    ggml_set_input(g.prompt_one_hot_in);
    ggml_tensor* one_hot = ggml_reshape_3d(ctx, g.prompt_one_hot_in, hp.num_prompts, T, B);
    // Every frame carries its own one-hot column, so prompt_w0 must take d_model + num_prompts
    // inputs.
    ggml_tensor* h = ggml_concat(ctx, x, one_hot, 0);  // [d + P, T, B]
    h = ggml_relu(ctx, linear(ctx, w.prompt_w0, h, w.prompt_b0));
    g.prompt_out = linear(ctx, w.prompt_w2, h, w.prompt_b2);
    ggml_set_name(g.prompt_out, names::kDumpPrompted);
    g.out = dump_mark_output(g.prompt_out);
  }
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kGraphNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.out);
  if (hp.prompt_enabled) ggml_build_forward_expand(g.graph, g.encoder_out);
  return g;
}

ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const std::vector<SpeakerKernelWeights>& kernels,
                                    bool apply, ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
  if (!apply) return x;
  auto kernel = [ctx](ggml_tensor* w0, ggml_tensor* b0, ggml_tensor* w3, ggml_tensor* b3, ggml_tensor* z) {
    return linear(ctx, w3, ggml_relu(ctx, linear(ctx, w0, z, b0)), b3);
  };
  for (const SpeakerKernelWeights& k : kernels) {
    // Kernels listed for other layers are skipped, since this runs once, ahead of the first block.
    if (k.layer != 0) continue;
    if (spk_mask == nullptr) {
      x = ggml_add(ctx, x, kernel(k.w0, k.b0, k.w3, k.b3, x));
      // The background kernel of a zero input: a constant added to every frame.
      if (k.has_bg) x = ggml_add(ctx, x, linear(ctx, k.bg_w3, ggml_relu(ctx, k.bg_b0), k.bg_b3));
      continue;
    }
    // The mask scales the kernel's input, not its output. A frame with weight 0 therefore still
    // receives W3 relu(b0) + b3.
    x = ggml_add(ctx, x, kernel(k.w0, k.b0, k.w3, k.b3, ggml_mul(ctx, x, spk_mask)));
    if (bg_mask != nullptr && k.has_bg) {
      x = ggml_add(ctx, x, kernel(k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3, ggml_mul(ctx, x, bg_mask)));
    }
  }
  return x;
}

// Frames are grouped in chunks of att_right + 1, and each sees its whole chunk plus the att_left /
// F chunks before it. With left 4, right 1 and T = 8, F is 2 and e is 2; frame 7 is in chunk 3, so
// it sees frames 2 to 7, as does frame 6. A left context that isn't a multiple of F is rounded
// down: 5 acts like 4.
void fill_chunked_mask(std::vector<float>* out, int32_t T, int32_t att_left, int32_t att_right) {
  // The cast comes before the product, which would overflow 32 bits from T = 46341 on.
  out->assign(static_cast<size_t>(T) * T, -std::numeric_limits<float>::infinity());
  const int32_t F = att_right + 1;
  const int32_t e = att_right < 0 ? 0 : att_left / F;
  for (int32_t i = 0; i < T; ++i) {
    const int32_t h = att_right < 0 ? 0 : i / F;
    const int32_t lo = std::max(h - e, 0) * F;
    // The last chunk may be cut short by the end of the utterance: with T = 7, frame 6 would reach
    // to 8 and is held to 7.
    const int32_t hi = std::min((h + 1) * F, T);
    for (int32_t j = lo; j < hi; ++j) (*out)[static_cast<size_t>(i) * T + j] = 0.0f;
  }
}

}  // namespace transcribe::parakeet
