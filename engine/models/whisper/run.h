#pragma once
// A whisper run as the engine core reaches it: which extension records the family takes and
// the checks of a run's parameters before any audio is touched.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/arch_ops.h"
#include "engine/core/model.h"
#include "engine/models/whisper/model.h"

namespace transcribe::whisper {

// True exactly for the run extension "WHRN" with an offline run.
bool supports_ext(const transcribe_model* model, int32_t mode, uint32_t fourcc);

// The run's extension record, its transcript prefix and its prompting, checked against the
// model (status 1 or the extension check's status, after one line).
transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params);

// The transcript prefix as tokens: trimmed, encoded after one space; empty text gives none. A
// prefix that reaches a special token is refused (status 1).
transcribe_status encode_prefix(const WhisperModel& model, std::string_view text, std::vector<int32_t>* out);

// Transcribes or translates one utterance in windows of the model's length: log-mel, encoder,
// language detection, prompt, decoding with fallback, segments and the session's result.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

}  // namespace transcribe::whisper
