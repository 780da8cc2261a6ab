#pragma once
// Lock-step decoding of a batch, shared by moonshine and its streaming sibling: each encoded
// utterance's memory rows are projected into one batched cross cache, and every utterance takes
// one token per step through one batched step graph whose self-attention window doubles as the
// positions grow.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/model.h"
#include "engine/core/session_compute.h"
#include "engine/include/transcribe.h"
#include "engine/models/moonshine/decoder.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::moonshine {

struct MoonshineSession;

// One utterance of a batch: its decoder memory rows (D × T, frame-major) once encoded, or why
// it was not.
struct BatchMemory {
  bool encoded = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;  // of an utterance not encoded
  int32_t T = 0;
  std::vector<float> rows;
};

// What differs between the families' batches.
struct LockStepBatch {
  const DecoderSpec* spec = nullptr;
  const char* memory_name = nullptr;  // the cross projection's input tensor
  int32_t n_ctx = 0;                  // self rows per utterance: the most positions decoded
  int32_t initial_window = 0;         // self rows the first step graph reads
  int32_t max_tokens = 0;             // per utterance, at most n_ctx
  int32_t start_token = 0;
  int32_t eos_token = 0;
  const ComputeSteps* cross_steps = nullptr;
  const ComputeSteps* step_steps = nullptr;
  const char* cache_failure = nullptr;  // logged when the batched cache cannot be allocated
};

struct LockStepOutcome {
  std::vector<std::vector<int32_t>> tokens;  // per utterance, without the start and end tokens
  std::vector<uint8_t> stops;                // per utterance, a StopReason
  int32_t window = 0;                        // the last step graph's window
};

// Decodes every encoded utterance of `items` together (at least one must be): the session's
// cache becomes (or stays, when its shape fits) a batched one of n_ctx self rows and T_max
// cross rows per utterance, and its batch_t_enc the frames each utterance's memory shows. 13 on abort, 7 when a cache
// or graph cannot be allocated, 4 when a graph cannot be built, 8 when a step fails.
transcribe_status decode_in_lock_step(MoonshineSession* s, const LockStepBatch& batch,
                                      const std::vector<BatchMemory>& items, LockStepOutcome* out);

// The first window of a cache of n_ctx rows: 64, or the largest power of two not above a
// smaller n_ctx.
int32_t initial_batch_window(int32_t n_ctx);

// The one result of a run (a session or a batch's utterance): the text, and the full text
// without one leading space, in one segment.
template <typename Result>
void store_text(Result* r, const Tokenizer& tok, const std::vector<int32_t>& tokens) {
  if (tokens.empty()) return;
  r->raw_text = tok.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
  r->text = !r->raw_text.empty() && r->raw_text[0] == ' ' ? r->raw_text.substr(1) : r->raw_text;
  SegmentResult seg;
  seg.text = r->text;
  r->segments.push_back(std::move(seg));
  r->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r->has_result = true;
}

}  // namespace transcribe::moonshine
