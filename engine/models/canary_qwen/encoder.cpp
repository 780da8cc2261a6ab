/*
 * Builds the ggml graph that turns a mel spectrogram into vectors of the language model's width:
 * subsampling, conformer blocks, then a linear projection. The graph is only described here; the
 * caller allocates it, fills the mel and position inputs and runs it. Success shows in a non-null
 * graph, since some failures return a record whose earlier tensors are already set.
 * compute_rel_pos_table produces the data for the position input and must be given the encoder
 * frame count, not the mel frame count.
 */
#include "engine/models/canary_qwen/encoder.h"

#include <cstdio>

#include "engine/blocks/conformer.h"
#include "engine/blocks/subsampling.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/models/canary_qwen/names.h"
#include "engine/models/parakeet/encoder.h"

namespace transcribe::canary_qwen {
namespace {

constexpr int kCqEncoderNodes = 16384;

}  // namespace

// With n_frames = 4 this asks for 7 rows starting at position 3, so the rows run from 3 down to
// -3.
void compute_rel_pos_table(std::vector<float>* table, int32_t d_model, int32_t n_frames) {
  fill_rel_pos_table(table, 2 * n_frames - 1, d_model, n_frames - 1);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                 int32_t kv_type, bool flash, const char* device_name) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
    return g;
  }
  if (hp.enc_subsampling_factor != 8 || hp.num_mels != 128) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                   hp.enc_subsampling_factor, hp.num_mels);
    return g;
  }
  const parakeet::ParakeetHParams view = encoder_view(hp);
  const ConvImplFlags flags = parakeet::conv_flags(view, device_name);
  // ggml's first dimension is the contiguous one, so the input holds all frames of one mel band,
  // then the next band.
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, 1);
  ggml_set_name(g.mel_in, "mel.in");
  ggml_set_input(g.mel_in);
  g.tap_mel = g.mel_in;
  ggml_tensor* x = conformer_pre_encode(ctx, w.pre_encode, g.mel_in, flags, "enc.pre_encode", names::kArchitecture,
                                        nullptr);  // [D, T']
  if (x == nullptr) return g;
  g.tap_pre_encode = dump_mark_output(x);
  const int32_t n_layers = hp.enc_n_layers;
  if (n_layers > 0) {
    // The frame count is read from the subsampled tensor instead of being recomputed, so the
    // position table matches the convolutions' rounding. 100 frames give 199 rows.
    const int64_t T = x->ne[1];
    g.pos_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * T - 1);
    ggml_set_name(g.pos_in, "pos_emb.in");
    ggml_set_input(g.pos_in);
    g.tap_pos = g.pos_in;
    const ConformerLayerOptions o{.d_model = hp.enc_d_model,
                                  .n_heads = hp.enc_n_heads,
                                  .conv_kernel_size = hp.enc_conv_kernel,
                                  .flash_kv_type = kv_type,
                                  .flash_attn = flash,
                                  .conv_impl = flags,
                                  // The table is centred on position 0: half its rows are projected.
                                  .pos_emb_centred = true};
    char name[64];
    for (int32_t il = 0; il < n_layers; ++il) {
      x = conformer_block(ctx, x, g.pos_in, w.enc_layers[static_cast<size_t>(il)].block, o);
      if (x == nullptr) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: conformer block %d refused its geometry", il);
        // A fresh record drops the inputs and taps set so far.
        return EncoderGraph{};
      }
      // With 32 layers, blocks 0, 16 and 31 are tapped. With 2 layers, block 1 is both middle and
      // last; with 1 layer only tap_block0 is set.
      const bool mid = il == n_layers / 2, last = il == n_layers - 1;
      if (il == 0 || mid || last) {
        std::snprintf(name, sizeof name, names::kDumpBlockOut, il);
        ggml_set_name(x, name);
        dump_mark_output(x);
      }
      if (il == 0) g.tap_block0 = x;
      if (il > 0 && mid) g.tap_block_mid = x;
      if (il > 0 && last) g.tap_block_last = x;
    }
  }
  // The transpose is only a view with swapped strides; ggml_cont writes it out as contiguous rows.
  g.tap_final = dump_mark_output(ggml_cont(ctx, ggml_transpose(ctx, x)));  // [T', D]
  ggml_set_name(g.tap_final, names::kDumpEncoderFinal);
  g.out = linear(ctx, w.proj_w, x, w.proj_b);  // [P, T']
  ggml_set_name(g.out, names::kDumpProjected);
  ggml_set_output(g.out);
  g.tap_proj = g.out;
  g.graph = new_graph_for(ctx, kCqEncoderNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
    return g;
  }
  // The transposed output is a side branch that the projection does not depend on, so it needs an
  // expansion of its own or it would never be computed.
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.tap_final);
  return g;
}

}  // namespace transcribe::canary_qwen
