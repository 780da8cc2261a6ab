/*
 * Turns a recording into speaker segments: run computes mel frames into the session, lets
 * run_streaming produce a row of speaker probabilities per output frame, and appends the segments
 * made from those rows. When dumps and their switch are on, sortformer_offline_dump first puts the
 * same mel frames through the network in one piece. The model is only read; the mel buffer, stream
 * state, compute context and result all belong to the session and are overwritten by its next run.
 */
#include <cmath>

#include "engine/blocks/conformer.h"
#include "engine/blocks/subsampling.h"
#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/sortformer/graph.h"
#include "engine/models/sortformer/model.h"
#include "engine/models/sortformer/names.h"

namespace transcribe::sortformer {
namespace {

// Room for the whole-recording graph's tensor headers (no data).
constexpr size_t kSortformerOfflineCtxBytes = 16u << 20;
constexpr ComputeSteps kSortformerOfflineSteps{.new_context = "sortformer offline forward: context",
                                               .new_scheduler = "sortformer offline forward: scheduler",
                                               .allocate = "sortformer offline forward: allocation",
                                               .compute = "sortformer offline forward: compute"};

// The network over the whole recording at once (no cache, no FIFO), its stages written as
// dumps: a developer's view of what the streaming pass approximates.
transcribe_status sortformer_offline_dump(SortformerSession* s, const SortformerModel* m, int32_t n_mels,
                                          int32_t n_frames) {
  const SortformerDiarizer& d = m->diarizer;
  const int32_t D = d.hparams.enc_d_model;
  if (new_compute_context(s, kSortformerOfflineCtxBytes, kSortformerOfflineSteps) != TRANSCRIBE_OK) {
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_context* ctx = s->compute_ctx.get();
  // ggml's first dimension varies fastest, so this is n_mels rows of n_frames values, the layout
  // of the session's mel buffer.
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_frames, n_mels, 1, 1);
  ggml_set_name(mel, "mel.in");
  ggml_set_input(mel);
  const ConvImplFlags flags = sortformer_conv_flags(m->backend_name.c_str());
  ggml_tensor* x = conformer_pre_encode(ctx, d.encoder.pre_encode, mel, flags, "enc.pre_encode", names::kArchitecture,
                                        nullptr);
  if (x == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The factor is the square root of the width: about 22.6 for a width of 512.
  x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(D)));
  const int64_t T = x->ne[1];
  // The distance between two of T frames runs from -(T-1) to T-1, hence 2T-1 rows: 100 frames need
  // 199.
  ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * T - 1);
  ggml_set_name(pos, "pos_emb.in");
  ggml_set_input(pos);
  if ((x = encoder_layers(ctx, d, x, pos, flags)) == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Stages that are read after the compute are marked before allocation, since the allocator may
  // otherwise give their memory to later tensors.
  ggml_tensor* enc = dump_mark_output(ggml_cont(ctx, x));
  ggml_tensor *proj = nullptr, *tf = nullptr;
  ggml_tensor* probs = ggml_cont(ctx, diarisation_head(ctx, d, enc, &proj, &tf));
  dump_mark_output(proj);
  dump_mark_output(tf);
  ggml_set_output(probs);
  ggml_cgraph* graph = new_graph_for(ctx, kGraphNodes);
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Expanding from the last tensor brings in everything it depends on, so the earlier stages need
  // no call of their own.
  ggml_build_forward_expand(graph, probs);
  if (allocate_graph(s, graph, kSortformerOfflineSteps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Input values can be written only now, because the tensors have no memory until the graph is
  // allocated.
  set_f32(mel, s->mel);
  std::vector<float> table;
  fill_rel_pos_table(&table, static_cast<int32_t>(2 * T - 1), D, static_cast<int32_t>(T - 1));
  set_f32(pos, table);
  int64_t elapsed = 0;
  if (compute_graph(s, graph, kSortformerOfflineSteps, &elapsed) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer offline forward: graph_compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // Read here, while the graph's results still stand: run_streaming is given the same session
  // next.
  dump_tensor(names::kDumpMelIn, mel, "frontend");
  dump_tensor(names::kDumpEncoderOut, enc, "encoder");
  dump_tensor(names::kDumpProjOut, proj, "encoder");
  dump_tensor(names::kDumpTransformerOut, tf, "encoder");
  dump_tensor(names::kDumpPredsOffline, probs, "encoder");
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  // The ops comparison is what makes the two casts below valid, as it shows that the model was
  // built by this family's load.
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->ops != &kSortformerOps) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<SortformerSession*>(session);
  const auto* m = static_cast<const SortformerModel*>(session->model);
  // Polled before any work and before reset_result, so an abort here leaves the previous result in
  // place.
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  int32_t preset = 0;
  // Also ahead of reset_result, so a refused record does not wipe the previous result.
  if (transcribe_status st = read_run_preset(params, &preset); st != TRANSCRIBE_OK) return st;
  s->reset_result();
  dump_init();
  if (!m->mel.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const SortformerHParams& hp = m->diarizer.hparams;
  int32_t n_mels = 0, n_frames = 0;
  transcribe_status st = m->mel->compute(samples, static_cast<size_t>(n_samples), s->mel, n_mels, n_frames, 0, 0);
  if (st != TRANSCRIBE_OK) return st;

  // `st` is assigned only when both switches are on, and a failed dump then ends the run before
  // the streaming pass.
  if (dump_enabled() && getenv_nonempty(names::kEnvOfflineDump) != nullptr &&
      (st = sortformer_offline_dump(s, m, n_mels, n_frames)) != TRANSCRIBE_OK) {
    return st;
  }
  const SortformerStreamSettings settings = stream_presets(hp, preset);
  const int64_t t0 = now_us();
  st = run_streaming(&s->stream, m->diarizer, m->backend_name.c_str(), s, settings, s->mel.data(), n_mels, n_frames);
  if (st != TRANSCRIBE_OK) return st;
  // Covers the streaming pass alone, without the mel frames or the offline dump, and is not
  // updated when that pass fails.
  s->encode_us = now_us() - t0;

  const int32_t S = hp.max_speakers;
  // Division rounded up, in 64 bits so that the addition cannot overflow: 1001 frames at a factor
  // of 8 give 1008 / 8 = 126 rows.
  const int64_t expected = (int64_t{n_frames} + hp.subsampling_factor - 1) / hp.subsampling_factor;
  // The smaller count wins, so rows beyond the recording's end are dropped and rows the stream did
  // not produce are not read.
  const auto n_out = static_cast<int32_t>(std::min<int64_t>(expected, s->stream.out_len));
  dump_rows(names::kDumpProbs, s->stream.out_probs.data(), n_out, S, "diarize");
  // A hop of 1280 samples at 16000 Hz makes 80 ms per row.
  const double ms_per_frame = static_cast<double>(hp.frame_hop) * 1000.0 / static_cast<double>(hp.sample_rate);
  append_speaker_segments(s, s->stream.out_probs.data(), n_out, S, ms_per_frame, 0.5f);
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  // Set last, so no failing path above marks the session as holding a result.
  s->has_result = true;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer
