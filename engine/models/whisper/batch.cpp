#include "engine/models/whisper/batch.h"

#include "engine/core/log.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/models/whisper/model.h"
#include "engine/models/whisper/run.h"
#include "engine/models/whisper/whisper_ext.h"

namespace transcribe::whisper {

transcribe_status run_serial(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                             int32_t n_utterances, const transcribe_run_params* params) {
  return run_utterances_serial(session, samples, n_samples, n_utterances,
                               [&](const float* one, int32_t n) { return run(session, one, n, params); });
}

transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                                    int32_t n_utterances, const transcribe_run_params* params) {
  if (session == nullptr || session->model == nullptr || samples == nullptr || n_samples == nullptr ||
      n_utterances < 1 || params == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: invalid arguments");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const auto& m = static_cast<const WhisperModel&>(*session->model);
  if (m.backend == nullptr || !m.mel) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: model has no back end or no front end");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (params->ext != nullptr) {
    if (transcribe_status st = transcribe_ext_check(params->ext, TRANSCRIBE_WHISPER_RUN_EXT_TYPE,
                                                    sizeof(transcribe_whisper_run_ext));
        st != TRANSCRIBE_OK) {
      return st;
    }
  }
  return run_serial(session, samples, n_samples, n_utterances, params);
}

}  // namespace transcribe::whisper
