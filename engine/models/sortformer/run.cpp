#include <cmath>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/sortformer/graph.h"
#include "engine/models/sortformer/model.h"
#include "engine/models/sortformer/names.h"

namespace transcribe::sortformer {

transcribe_status read_run_preset(const transcribe_run_params* params, int32_t* preset);

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->ops != &kSortformerOps) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<SortformerSession*>(session);
  const auto* m = static_cast<const SortformerModel*>(session->model);
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  int32_t preset = 0;
  if (transcribe_status st = read_run_preset(params, &preset); st != TRANSCRIBE_OK) return st;
  s->reset_result();
  dump_init();
  if (!m->mel.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const SortformerHParams& hp = m->diarizer.hparams;
  int32_t n_mels = 0, n_frames = 0;
  transcribe_status st = m->mel->compute(samples, static_cast<size_t>(n_samples), s->mel, n_mels, n_frames, 0, 0);
  if (st != TRANSCRIBE_OK) return st;

  const SortformerStreamSettings settings = stream_presets(hp, preset);
  const int64_t t0 = now_us();
  st = run_streaming(&s->stream, m->diarizer, m->backend_name.c_str(), s, settings, s->mel.data(), n_mels, n_frames);
  if (st != TRANSCRIBE_OK) return st;
  s->encode_us = now_us() - t0;

  const int32_t S = hp.max_speakers;
  const int64_t expected = (int64_t{n_frames} + hp.subsampling_factor - 1) / hp.subsampling_factor;
  const auto n_out = static_cast<int32_t>(std::min<int64_t>(expected, s->stream.out_len));
  dump_push_scope("diarize");
  dump_rows("diar.probs", s->stream.out_probs.data(), n_out, S, "diarize");
  dump_pop_scope();
  const double ms_per_frame = static_cast<double>(hp.frame_hop) * 1000.0 / static_cast<double>(hp.sample_rate);
  append_speaker_segments(s, s->stream.out_probs.data(), n_out, S, ms_per_frame, 0.5f);
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer
