/*
 * Turns audio samples into decoder-width embeddings in two stages that share one session context
 * and scheduler. encode runs the mel front end and a new encoder graph for each fixed-length
 * chunk, copies the wanted frames to a host vector, then runs one adaptor graph over all of them.
 * audio_tokens_for_samples decides how many frames of a chunk are kept, always a multiple of
 * merge, which the adaptor's reshape depends on. Each graph follows the same order: reset the
 * context, build, allocate, set the input, compute, read the output. Results must be read before
 * the next reset, since that replaces the context holding the graph's tensors.
 */
#include "engine/models/moss/encoder.h"

#include <algorithm>
#include <cstdio>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/window_encoder.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/moss/model.h"
#include "engine/models/moss/names.h"

namespace transcribe::moss {
namespace {

// Upper bounds on graph nodes, passed to new_graph_for; a deeper encoder or more taps must still
// fit within them.
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kAdaptorNodes = 2048;
constexpr size_t kEncoderContextMiB = 16;

// The format must hold exactly one %d. Returning the status lets a caller log and leave in one
// statement.
transcribe_status refuse(const char* fmt, int32_t a) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, fmt, a);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status allocate(MossSession* s, ggml_cgraph* graph) {
  return allocate_graph(s, graph, {.new_scheduler = "moss encode: ggml_backend_sched_new"});
}

}  // namespace

int32_t audio_tokens_for_samples(int64_t n_samples, const Hparams& hp) {
  // One token covers 2 · hop · merge samples: the encoder halves the mel frames and the adaptor
  // joins merge of the halved ones. Starting with int64_t{2} keeps the product in 64 bits.
  const int64_t step = int64_t{2} * hp.fe_hop_length * hp.merge;
  if (n_samples < 1 || step <= 0) return 0;
  // Rounds up, so a partial step still gets a token. With hop 160 and merge 4 the step is 1280: 1
  // and 1280 samples give 1 token, 1281 give 2.
  return static_cast<int32_t>((n_samples + step - 1) / step);
}

transcribe_status reset_graph_context(MossSession* s, size_t mib) {
  // mib << 20 converts MiB to bytes. Whatever the cause of a failure, the caller sees out of
  // memory.
  return new_compute_context(s, mib << 20, {}) == TRANSCRIBE_OK ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames,
                                 bool use_flash) {
  EncoderGraph g;
  // An odd count is refused because the encoder's output has n_frames / 2 frames.
  if (ctx == nullptr || n_frames <= 0 || n_frames % 2 != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_frames);
    return g;
  }
  // The position table is indexed after the halving, so 3000 mel frames need 1500 positions.
  if (n_frames / 2 > hp.enc_max_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", n_frames / 2,
                   hp.enc_max_positions);
    return g;
  }
  // ne[0] is time, so the frames of one mel bin lie next to each other; time_major_mel below tells
  // the encoder so.
  g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_frames, hp.enc_n_mels);
  ggml_set_name(g.mel_in, names::kMelIn);
  ggml_set_input(g.mel_in);
  const WindowEncoderTaps t = build_window_encoder(
      ctx, g.mel_in, w.enc, {.n_heads = hp.enc_n_heads, .flash = use_flash, .time_major_mel = true});
  g.pos_add = dump_mark_output(set_name_if(t.embed, names::kEncPosAdd));
  char name[48];
  std::snprintf(name, sizeof name, names::kEncBlockFmt, 0);
  g.block0 = dump_mark_output(set_name_if(t.blocks.front(), name));
  std::snprintf(name, sizeof name, names::kEncBlockFmt, static_cast<int>(t.blocks.size()) - 1);
  // With a single layer the first block is also the last, so both handles point to one tensor,
  // which keeps its first name.
  g.block_last = t.blocks.size() > 1 ? dump_mark_output(set_name_if(t.blocks.back(), name)) : g.block0;
  g.out = dump_mark_output(set_name_if(t.out, names::kEncLnPost));
  // Marking the tensor as an output stops the allocator from reusing its memory before encode
  // reads it.
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kEncoderNodes);
  // g.out is already set on this path, so a caller has to test g.graph to see the failure.
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  // The taps are expanded as well so that they are part of the graph; nodes already reached
  // through g.out are not added twice.
  ggml_build_forward_expand(g.graph, g.pos_add);
  ggml_build_forward_expand(g.graph, g.block0);
  ggml_build_forward_expand(g.graph, g.block_last);
  return g;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames_kept) {
  AdaptorGraph g;
  // The merge < 1 test stands before the remainder, which would otherwise divide by zero.
  if (ctx == nullptr || n_frames_kept < 1 || hp.merge < 1 || n_frames_kept % hp.merge != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", n_frames_kept, hp.merge);
    return g;
  }
  const int64_t d = hp.enc_d_model;
  g.n_tokens = n_frames_kept / hp.merge;
  g.in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, n_frames_kept);
  ggml_set_name(g.in, names::kMergeIn);
  ggml_set_input(g.in);
  // Row t holds frames t · merge … t · merge + merge - 1 end to end.
  g.merged = ggml_cont(ctx, ggml_reshape_2d(ctx, g.in, d * hp.merge, g.n_tokens));  // [merge · d, T]
  dump_mark_output(set_name_if(g.merged, names::kMergeOut));
  const AdaptorWeights& a = w.adaptor;
  ggml_tensor* y = linear(ctx, a.fc2_w, ggml_silu(ctx, linear(ctx, a.fc1_w, g.merged, a.fc1_b)), a.fc2_b);  // [H, T]
  // ggml_norm centres and scales each row but has no learned weights, so the scale is multiplied
  // in here and the shift, when the model has one, is added after it.
  y = ggml_mul(ctx, ggml_norm(ctx, y, hp.rms_norm_eps), a.norm_out.w);
  if (a.norm_out.b != nullptr) y = ggml_add(ctx, y, a.norm_out.b);
  g.out = dump_mark_output(set_name_if(y, names::kAdaptorOut));
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kAdaptorNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.merged);
  return g;
}

transcribe_status encode(MossSession* s, const MossModel& m, const float* samples, int32_t n_samples, bool dump,
                         std::vector<float>* out_embeddings, int32_t* out_n_tokens, int64_t* mel_time_us,
                         int64_t* encoder_time_us) {
  const Hparams& hp = m.hparams;
  const int64_t L = chunk_samples(hp);
  // Any scheduler failure is reported as a backend error, whatever status came back.
  if (transcribe_status st = ensure_scheduler(s, {.new_scheduler = "moss encode: ggml_backend_sched_new"});
      st != TRANSCRIBE_OK) {
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (n_samples < 1 || L < 1) return refuse("moss encode: bad T_trim_total=%d", 0);
  const size_t d = static_cast<size_t>(hp.enc_d_model);
  std::vector<float> kept;  // d floats per kept frame
  std::vector<float> chunk(static_cast<size_t>(L));
  std::vector<float> frames_out;
  // With L = 480000, 1000000 samples give chunks of 480000, 480000 and 40000. At 1280 samples a
  // token they keep 375, 375 and 32 tokens, 782 in all.
  for (int64_t start = 0; start < n_samples; start += L) {
    const bool first = start == 0;
    const int64_t real = std::min<int64_t>(n_samples - start, L);
    const int32_t keep = audio_tokens_for_samples(real, hp);
    // real is at least 1 here, so this is reached only when the step from hop and merge is not
    // positive.
    if (keep < 1)
      return refuse("moss encode: degenerate token_len for chunk (real_len=%d)", static_cast<int32_t>(real));
    // Every chunk has L samples, so every chunk's graph has one shape.
    std::fill(chunk.begin(), chunk.end(), 0.0f);
    // The buffer is reused between chunks, and clearing it first keeps a short last chunk from
    // ending in samples of the chunk before.
    std::copy_n(samples + start, real, chunk.begin());
    int32_t bins = 0, n_frames = 0;
    int64_t t0 = now_us();
    if (transcribe_status st = m.mel->compute(chunk.data(), chunk.size(), s->features, bins, n_frames, s->n_threads, 0);
        st != TRANSCRIBE_OK) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "moss encode: mel compute failed (%s)", transcribe_status_string(st));
      return st;
    }
    *mel_time_us += now_us() - t0;
    if (first && dump && dump_enabled()) {
      const int64_t shape[2] = {bins, n_frames};
      dump_host_f32(names::kMelIn, s->features.data(), int64_t{bins} * n_frames, shape, 2, "frontend.mel.norm");
    }
    if (reset_graph_context(s, kEncoderContextMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const EncoderGraph g = build_encoder_graph(s->compute_ctx.get(), m.weights, hp, n_frames, s->encoder_use_flash);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = allocate(s, g.graph); st != TRANSCRIBE_OK) return st;
    // The byte count comes from the tensor, so features must hold n_frames · enc_n_mels floats;
    // check_hparams makes the front end's bin count equal enc_n_mels.
    ggml_backend_tensor_set(g.mel_in, s->features.data(), 0, ggml_nbytes(g.mel_in));
    if (compute_graph(s, g.graph, {}, encoder_time_us) != TRANSCRIBE_OK) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "moss encode: encoder graph compute failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
    if (first && dump) {
      dump_tensor(names::kEncPosAdd, g.pos_add, "enc.pos_add");
      dump_tensor(ggml_get_name(g.block0), g.block0, "enc.block.0");
      dump_tensor(ggml_get_name(g.block_last), g.block_last, "enc.block.last");
      dump_tensor(names::kEncLnPost, g.out, "enc.ln_post");
    }
    const int32_t t_whisper = static_cast<int32_t>(g.out->ne[1]);
    const int32_t keep_cols = keep * hp.merge;
    // Guards the partial copy below, which would otherwise read past the end of frames_out.
    if (t_whisper < keep_cols) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", keep_cols, t_whisper);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    frames_out.resize(static_cast<size_t>(ggml_nelements(g.out)));
    // The whole output is fetched, padding frames included; the cut to keep_cols happens on the
    // host.
    ggml_backend_tensor_get(g.out, frames_out.data(), 0, ggml_nbytes(g.out));
    // The frames of the zero padding beyond the chunk's audio are dropped.
    kept.insert(kept.end(), frames_out.begin(), frames_out.begin() + static_cast<ptrdiff_t>(keep_cols * d));
  }
  const int32_t total = static_cast<int32_t>(kept.size() / d);
  if (total < 1 || total % hp.merge != 0) return refuse("moss encode: bad T_trim_total=%d", total);
  // The kept frames are host copies by now, so the last encoder graph's context can go.
  if (reset_graph_context(s, kEncoderContextMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Each chunk added keep · merge frames, so a group of merge frames never spans two chunks, and
  // one adaptor run over the joined frames gives the same grouping as a run for each chunk.
  const AdaptorGraph a = build_adaptor_graph(s->compute_ctx.get(), m.weights, hp, total);
  if (a.graph == nullptr || a.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate(s, a.graph); st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(a.in, kept.data(), 0, ggml_nbytes(a.in));
  if (compute_graph(s, a.graph, {}, encoder_time_us) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss encode: adaptor graph compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (dump) {
    dump_tensor(names::kMergeOut, a.merged, "enc.merge");
    dump_tensor(names::kAdaptorOut, a.out, "enc.adaptor");
  }
  // The caller's vector is resized only after both stages have succeeded, and the token count is
  // set last.
  out_embeddings->resize(static_cast<size_t>(ggml_nelements(a.out)));
  ggml_backend_tensor_get(a.out, out_embeddings->data(), 0, ggml_nbytes(a.out));
  *out_n_tokens = a.n_tokens;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
