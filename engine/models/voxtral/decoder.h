#pragma once
// The voxtral decoder graphs around the shared causal-LM pieces: the one-shot prefill with the
// audio spliced in, the chunked prefill of prompts longer than a chunk, the one-token step, and
// their batched forms; and the drivers that build, allocate and compute them on the session.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/decoding/chunked_prefill.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/voxtral/hparams.h"
#include "engine/models/voxtral/prompt.h"
#include "engine/models/voxtral/weights.h"

namespace transcribe::voxtral {

struct VoxtralModel;
struct VoxtralSession;

// The one-shot prefill of T rows, n_audio of them audio from row `prefix` on; `last_only` runs
// the last layer's feed-forward on the last row alone. Refused (logged, no graph) for sizes that
// do not add up or a cache that cannot hold them.
speech_lm::Prefill build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralModel& m,
                                       const CausalLmKvCache& kv, int32_t T, int32_t n_audio, int32_t prefix,
                                       int32_t suffix, bool flash, bool last_only);

// One chunk of a chunked prefill (see speech_lm::build_prefill_chunk).
speech_lm::PrefillChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const VoxtralWeights& w,
                                                       const VoxtralModel& m, const CausalLmKvCache& kv,
                                                       const speech_lm::PrefillChunk& chunk, bool flash);

// Prefills `prompt` into the session's cache in chunks of `chunk` rows, the audio rows coming
// from the session's audio embeddings; the last row's logits land in *logits.
transcribe_status prefill_chunked(VoxtralSession* s, const VoxtralModel& m, const VoxtralPrompt& prompt,
                                  int32_t n_audio, int32_t chunk, std::vector<float>* logits);

// One token over max_n_kv cache positions.
speech_lm::Step build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralModel& m,
                                 const CausalLmKvCache& kv, int32_t max_n_kv, bool flash);

// A fresh step graph for max_n_kv positions, allocated on the session's scheduler.
transcribe_status prepare_step_graph(VoxtralSession* s, const VoxtralModel& m, int32_t max_n_kv, speech_lm::Step* out);

// B prompts padded to P rows over the batched cache (fused attention only); `audio_max` is the
// largest audio token count (or 1).
speech_lm::PrefillBatched build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                      const VoxtralModel& m, const CausalLmKvCache& kv, int32_t P,
                                                      int32_t audio_max, int32_t B, bool flash);

// One token for each of B sequences over C positions of the batched cache (fused attention only).
speech_lm::Step build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralModel& m,
                                         const CausalLmKvCache& kv, int32_t C, int32_t B, bool flash);

}  // namespace transcribe::voxtral
