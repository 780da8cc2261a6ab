/*
 * Builds the ggml graphs that turn fixed-length mel windows into projected audio embeddings, one
 * form for a single window and one for several at once. Both create a named mel input, run the
 * shared window encoder on it and feed the resulting frames to the stacking projector. The single
 * form also keeps the encoder output and the block outputs as named taps. Nothing is computed
 * here: the caller allocates the graph, writes the mel and runs it. Invalid sizes or a failed step
 * return early, before any graph has been filled.
 */
#include "engine/models/voxtral/encoder.h"

#include <cstdio>

#include "engine/blocks/conv_helpers.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/models/voxtral/names.h"

namespace transcribe::voxtral {
namespace {

// [num_mel_bins, frames, windows]: a frame's bins together, windows one after another.
ggml_tensor* vox_mel_input(ggml_context* ctx, const VoxtralHParams& hp, int32_t frames, int32_t windows,
                           const char* name) {
  // ne[0] varies fastest, so with 128 bins the value for bin b of frame f in window k sits at
  // index b + 128 * (f + frames * k).
  ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, frames, windows);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)",
                   n_mel_frames);
    return g;
  }
  // The encoder halves the frame count, and the result must match exactly. With 1500 positions
  // only 3000 frames pass; 2998 gives 1499. The even test above matters too, since 3001 / 2 would
  // also round down to 1500.
  if (n_mel_frames / 2 != hp.enc_max_source_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                   n_mel_frames / 2, hp.enc_max_source_positions, 2 * hp.enc_max_source_positions);
    return g;
  }
  g.mel_in = vox_mel_input(ctx, hp, n_mel_frames, 1, names::kMelIn);
  const WindowEncoderTaps t = build_window_encoder(ctx, g.mel_in, w.enc, {.n_heads = hp.enc_n_heads, .flash = flash});
  for (size_t il = 0; il < t.blocks.size(); ++il) {
    char name[48];
    // snprintf cuts a name that does not fit the buffer instead of writing past it.
    std::snprintf(name, sizeof name, names::kEncBlockFmt, static_cast<int>(il));
    g.blocks.push_back(set_name_if(t.blocks[il], name));
  }
  g.enc_out = set_name_if(t.out, names::kEncOut);
  g.out = stacking_projector(ctx, g.enc_out, w.proj, hp.downsample_factor);
  if (g.out == nullptr) return g;
  ggml_set_name(g.out, names::kProjOut);
  // Marking it as an output keeps the allocator from reusing its memory for other nodes, so it can
  // be read after the run.
  ggml_set_output(g.out);
  for (ggml_tensor* tap : g.blocks) dump_mark_output(tap);
  dump_mark_output(g.enc_out);
  g.graph = new_graph_for(ctx, kEncoderGraphNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.enc_out);
  // ggml skips nodes the graph already holds, so expanding the taps adds only what g.out does not
  // reach.
  for (ggml_tensor* tap : g.blocks) ggml_build_forward_expand(g.graph, tap);
  return g;
}

EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                int32_t n_mel_frames, int32_t n_windows, bool flash) {
  EncoderGraphBatched g;
  // Fused attention is a precondition here and not a choice, which is why the encoder call below
  // passes true outright.
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0 || n_windows < 1 || !flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                   n_mel_frames, n_windows, flash ? 1 : 0);
    return g;
  }
  if (n_mel_frames / 2 != hp.enc_max_source_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d",
                   n_mel_frames / 2, hp.enc_max_source_positions);
    return g;
  }
  g.mel_in = vox_mel_input(ctx, hp, n_mel_frames, n_windows, names::kMelInBatched);
  const WindowEncoderTaps t = build_window_encoder(ctx, g.mel_in, w.enc, {.n_heads = hp.enc_n_heads, .flash = true});
  // Window w's frames follow window w - 1's, so the stacking sees each window on its own.
  ggml_tensor* frames = ggml_reshape_3d(ctx, t.out, hp.enc_d_model, hp.enc_max_source_positions, n_windows);
  // The reshape copies nothing and needs the element counts to agree: a width of 1280, 1500
  // positions and 2 windows take 3,840,000 values.
  g.out = stacking_projector(ctx, frames, w.proj, hp.downsample_factor);
  if (g.out == nullptr) return g;
  ggml_set_name(g.out, names::kProjOutBatched);
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kEncoderGraphNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
    return g;
  }
  // No taps are kept in this form, so the projection is the one root of the graph.
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

}  // namespace transcribe::voxtral
