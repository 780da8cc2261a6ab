#pragma once
// The decoder graphs behind one window's decoding: the prompt through the cached decoder, then
// each token either through a one-token graph built for its position or through the reusable
// step graph (position, cache row and masks as inputs). Both give the same tokens; which one a
// run takes depends on the back end.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/models/whisper/decoder_graph.h"
#include "engine/models/whisper/model.h"
#include "engine/models/whisper/window_decode.h"

namespace transcribe::whisper {

class GraphWindowDecoder : public WindowDecoder {
 public:
  // The session's cross caches must hold the window's `n_enc_frames` encoder frames. `dump`:
  // the first attempt's decoder stages go to the developer dump (when dumping is on).
  GraphWindowDecoder(WhisperSession* session, const WhisperModel& model, int32_t n_enc_frames, bool reusable_step,
                     bool dump = false);

  transcribe_status prompt(const std::vector<int32_t>& tokens, int32_t sot_index, std::vector<float>* last_logits,
                           std::vector<float>* sot_logits) override;
  transcribe_status step(int32_t token, int32_t n_past, std::vector<float>* logits, bool* more) override;

 private:
  transcribe_status prepare_step_graph(int32_t n_prompt);
  transcribe_status step_rebuilt(int32_t token, int32_t n_past, std::vector<float>* logits);

  WhisperSession* s_;
  const WhisperModel& m_;
  int32_t T_;
  bool reusable_;
  bool dump_;
  int32_t attempts_ = 0;
  int32_t attempt_steps_ = 0;
  WhisperStepGraph step_;
  int32_t max_n_kv_ = 0;
  std::vector<ggml_fp16_t> step_mask_;
  std::vector<float> step_cross_mask_;
};

// The reusable step graph's attention span: the smallest power of two from 256 on that holds
// the prompt and 256 more tokens, at most the decoder context.
int32_t step_graph_span(int32_t n_prompt, int32_t n_text_ctx);

}  // namespace transcribe::whisper
