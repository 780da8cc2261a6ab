#pragma once
// The decoder prompt of a whisper window: the earlier text it is conditioned on (after
// <|startofprev|>), then the start of transcript, language, task, timestamp mode and, on the
// first window, the transcript prefix.

#include <cstdint>
#include <vector>

#include "engine/include/transcribe.h"
#include "engine/models/whisper/model.h"

namespace transcribe::whisper {

// The run's vocabulary terms and prompt as " Glossary: a, b" followed by the prompt, within
// `budget` tokens. Status 1 when the text reaches a special token.
transcribe_status build_glossary_prompt(const WhisperModel& m, const transcribe_run_params& p, int32_t budget,
                                        std::vector<int32_t>* out);

// The context a window is conditioned on: the glossary prompt when the run has vocabulary terms
// or a prompt, else the last `budget` tokens of the initial prompt.
transcribe_status build_prev_context(const WhisperModel& m, const transcribe_run_params& p,
                                     const std::vector<int32_t>& initial_prompt, int32_t budget,
                                     std::vector<int32_t>* out);

struct WindowPromptInput {
  bool conditioned = false;  // condition on the history
  bool first_window = true;
  bool all_segments = false;  // the context goes before every window (prompt_condition 1)
  const std::vector<int32_t>* context = nullptr;
  const std::vector<std::vector<int32_t>>* history = nullptr;  // token groups of earlier windows
  int32_t budget = 0;
  int32_t startofprev = -1;  // −1: the model has none
  int32_t sot = -1;
  int32_t language = -1;  // −1: none
  int32_t task = -1;      // −1: none
  bool timestamps = true;  // segments wanted; otherwise <|notimestamps|>
  int32_t no_timestamps = -1;
  int32_t first_timestamp = 0;
  const std::vector<int32_t>* prefix = nullptr;  // transcript prefix, first window only
};

// The window's prompt and the start of transcript's place in it. Status 1 when it fills the
// decoder context (`n_text_ctx`).
transcribe_status build_window_prompt(const WindowPromptInput& in, int32_t n_text_ctx, std::vector<int32_t>* prompt,
                                      int32_t* sot_index);

}  // namespace transcribe::whisper
