#pragma once
// A whisper run as the engine core reaches it: which extension records the family takes and
// the checks of a run's parameters before any audio is touched.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/arch_ops.h"
#include "engine/core/model.h"
#include "engine/models/whisper/model.h"
#include "engine/models/whisper/prompt.h"
#include "engine/models/whisper/whisper_ext.h"
#include "engine/models/whisper/window_decode.h"

namespace transcribe::whisper {

// True exactly for the run extension "WHRN" with an offline run.
bool supports_ext(const transcribe_model* model, int32_t mode, uint32_t fourcc);

// The run's extension record, its transcript prefix and its prompting, checked against the
// model (status 1 or the extension check's status, after one line).
transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params);

// The transcript prefix as tokens: trimmed, encoded after one space; empty text gives none. A
// prefix that reaches a special token is refused (status 1).
transcribe_status encode_prefix(const WhisperModel& model, std::string_view text, std::vector<int32_t>* out);

// What a run settles before its first window, from its parameters and extension.
struct RunSetup {
  transcribe_whisper_run_ext ext{};
  bool segments_wanted = false;
  bool detect = false;          // the model detects languages (and takes language and task tokens)
  int32_t task_token = -1;
  int32_t language_token = -1;  // the run's language; −1: detected per utterance
  std::string language;         // the run's language code, when it names one
  int32_t budget = 0;           // context tokens
  std::vector<int32_t> prefix;  // the transcript prefix
  std::vector<int32_t> first_context, later_context;
  std::vector<std::vector<int32_t>> history;
  WindowSettings settings;
};

// Checks the run's timestamps, task, language, extension and prompts against the model and
// settles them; status 1, 3, 4 or the extension check's after one line.
transcribe_status prepare_run(WhisperSession* s, const WhisperModel& m, const transcribe_run_params& p, RunSetup* out);

// The prompt input of a window of the run.
WindowPromptInput window_prompt_input(const RunSetup& r, const WhisperModel& m, bool first_window, bool conditioned,
                                      int32_t language_token);

// The utterance's log-mel as frames x bins (an utterance of at most one window padded to a
// whole window).
transcribe_status utterance_mel(const WhisperModel& m, const float* samples, int32_t n_samples, int32_t n_threads,
                                std::vector<float>* frames_by_bins, int32_t* n_frames);

// The language token whose raw logit after the start of transcript is largest (the first of
// equal ones) over the session's encoder output of T frames; the session's language becomes its
// code.
transcribe_status detect_language(WhisperSession* s, const WhisperModel& m, int32_t T, int32_t* token);

// Transcribes or translates one utterance in windows of the model's length: log-mel, encoder,
// language detection, prompt, decoding with fallback, segments and the session's result.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

}  // namespace transcribe::whisper
