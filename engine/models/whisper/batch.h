#pragma once
// Several utterances through one whisper session, one result per utterance in input order.

#include <cstdint>

#include "engine/core/model.h"

namespace transcribe::whisper {

// The run_batch slot. Utterances of at most one window are encoded one by one and decoded
// together, a token per utterance per step of the batched step graph; longer ones, those whose
// speech runs past their last segment and every run the batched path does not serve go through
// `run` afterwards. The CPU back ends, where one graph per token and one utterance at a time is
// the faster path, decode the whole batch with `run` unless the session's step-graph switch is
// set (tests). Status
// 1 for a missing session, array or count, or a model without back end or front end; the
// extension check's status; 13 when aborted; otherwise 0 with each utterance's own status in
// its result.
transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                                    int32_t n_utterances, const transcribe_run_params* params);

// Each utterance through `run`, in order: abort → 13; missing or empty audio → a result with
// status 1; otherwise the run's result (or its status). Returns 0 unless aborted.
transcribe_status run_serial(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                             int32_t n_utterances, const transcribe_run_params* params);

}  // namespace transcribe::whisper
