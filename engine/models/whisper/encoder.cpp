/*
 * Turns one mel window into encoder states that stay in the session. build_encoder_graph lays out
 * and names the graph; run_encoder gets a cleared compute context, builds, allocates, uploads the
 * mel, computes, and leaves the result in s->enc.enc_out. The graph's own tensors last only until
 * the compute context is next cleared, and the decoder graphs use that same context, so the result
 * has to be copied out. The upload must follow allocation, because the graph's tensors have no
 * memory before it.
 */
#include "engine/models/whisper/encoder.h"

#include <string>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/window_encoder.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/whisper/model.h"

namespace transcribe::whisper {
namespace {

// Room for the widest encoder (32 layers of about 30 nodes each, and the convolutions).
constexpr size_t kEncoderGraphNodes = 8192;

}  // namespace

// Both size checks come before the first tensor is created, so a refused window leaves ctx
// untouched and every pointer in the result null.
WhisperEncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        const EncoderGraphOptions& o) {
  WhisperEncoderGraph g;
  if (o.n_mel_frames <= 0 || o.n_mel_frames % 2 != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                   o.n_mel_frames);
    return g;
  }
  // The stride-2 convolution halves the frames: 3000 mel frames give T = 1500, which a model with
  // max_source_positions of 1500 just accepts, while 3002 would be refused.
  const int32_t T = o.n_mel_frames / 2;
  if (T > hp.max_source_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T,
                   hp.max_source_positions);
    return g;
  }
  g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, o.n_mel_frames);
  ggml_set_name(g.mel_in, "enc.mel.in");
  ggml_set_input(g.mel_in);
  const WindowEncoderTaps t = build_window_encoder(ctx, g.mel_in, w.enc, {.n_heads = hp.enc_n_heads, .flash = o.flash});
  g.conv1 = set_name_if(t.conv0, "enc.conv1.out");
  g.conv2 = set_name_if(t.conv1, "enc.conv2.out");
  g.pos_emb = t.pos_emb;
  // The tap can be the weight tensor itself. That one belongs to the model and outlives this
  // graph, so it keeps its own name.
  if (g.pos_emb != w.enc.pos_emb) ggml_set_name(g.pos_emb, "enc.pos_emb");
  g.embed = set_name_if(t.embed, "enc.embed.out");
  for (size_t il = 0; il < t.blocks.size(); ++il) {
    g.blocks.push_back(set_name_if(t.blocks[il], ("enc.block." + std::to_string(il) + ".out").c_str()));
  }
  g.out = set_name_if(t.out, "enc.final");
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kEncoderGraphNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
    // Callers detect failure through out, so it must not stay set when there is no graph to run.
    g.out = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// Whichever branch is taken, tensors and graphs made earlier in the session's context are gone
// afterwards. A caller must be done with one graph before asking for room for the next.
bool ensure_compute_ctx(WhisperSession* s, size_t bytes) {
  if (s->compute_ctx != nullptr && s->compute_capacity >= bytes) {
    ggml_reset(s->compute_ctx.get());
    return true;
  }
  // Zeroed before the attempt so that a failed creation can't leave a capacity that a later call
  // would trust.
  s->compute_capacity = 0;
  if (new_compute_context(s, bytes, {}) != TRANSCRIBE_OK) return false;
  s->compute_capacity = bytes;
  return true;
}

transcribe_status run_encoder(WhisperSession* s, const WhisperModel* m, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool dump, int32_t* out_T) {
  const int64_t t0 = now_us();
  ++s->perf.encs;
  if (!ensure_compute_ctx(s, kEncoderContextBytes)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (n_mels != m->hparams.num_mel_bins) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: %d mel bins given, the encoder expects %d", n_mels,
                   m->hparams.num_mel_bins);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  ggml_context* ctx = s->compute_ctx.get();
  WhisperEncoderGraph g = build_encoder_graph(ctx, m->weights, m->hparams, {.n_mel_frames = n_frames, .flash = s->flash_enc});
  if (g.mel_in == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int32_t width = static_cast<int32_t>(g.out->ne[0]), T = static_cast<int32_t>(g.out->ne[1]);
  // The output tensor is remade only when its shape changes, so successive windows of equal length
  // share one allocation.
  if (s->enc.enc_out == nullptr || s->enc.width != width || s->enc.frames != T) {
    if (!enc_out_init(&s->enc, m->backend, width, T)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: enc_out_init failed");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  // The copy outlives the graph's buffers.
  ggml_build_forward_expand(g.graph, ggml_cpy(ctx, g.out, ggml_view_2d(ctx, s->enc.enc_out, width, T,
                                                                         s->enc.enc_out->nb[1], 0)));
  if (dump && dump_enabled()) {
    // The stem's first output is read back channels first, a copy the graph itself never needs.
    ggml_build_forward_expand(g.graph, g.conv1);
    for (ggml_tensor* t : {g.mel_in, g.conv1, g.conv2, g.pos_emb, g.embed}) dump_mark_output(t);
    for (ggml_tensor* t : g.blocks) dump_mark_output(t);
  }
  const ComputeSteps steps{.new_scheduler = "whisper run: ggml_backend_sched_new",
                           .allocate = "whisper run: ggml_backend_sched_alloc_graph (encoder)",
                           .compute = "whisper run: encoder graph compute"};
  const int64_t built = now_us();
  s->perf.enc.build_us += built - t0;
  transcribe_status st = allocate_graph(s, g.graph, steps);
  if (st != TRANSCRIBE_OK) return st;
  const int64_t allocated = now_us();
  s->perf.enc.alloc_us += allocated - built;
  // One float per bin: 3000 frames of 80 bins are 960000 bytes. n_mels was checked against the
  // model above, so this matches the size of mel_in.
  ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(n_frames) * n_mels * sizeof(float));
  int64_t compute_us = 0;
  if ((st = compute_graph(s, g.graph, steps, &compute_us)) != TRANSCRIBE_OK) return st;
  // Measured from the end of allocation, so this total includes the mel upload as well as the
  // computation.
  s->perf.enc.compute_us += now_us() - allocated;
  if (dump && dump_enabled()) {
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
    dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    dump_tensor("enc.embed.out", g.embed, "encoder.embed");
    for (size_t i = 0; i < g.blocks.size(); ++i) {
      const std::string name = "enc.block." + std::to_string(i) + ".out";
      const std::string stage = "encoder.block" + std::to_string(i) + ".out";
      dump_tensor(name.c_str(), g.blocks[i], stage.c_str());
    }
    dump_tensor("enc.final", g.out, "encoder.final");
  }
  // Set only after a successful computation; on a failed run the session keeps its previous frame
  // count and out_T is not written.
  s->enc_frames = T;
  if (out_T != nullptr) *out_T = T;
  s->encode_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
