#pragma once
// The moss decoder graphs over the shared causal-LM pieces: every row's input is its token
// embedding times the keep mask plus the audio rows, so audio embeddings take the placeholders'
// places between the time markers. The one-shot prefill, one chunk of a chunked prefill and the
// chunked prefill itself, the one-token step, and their batched forms; each refuses (logged, no
// graph) what the family's cache cannot hold.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/decoding/chunked_prefill.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/moss/hparams.h"
#include "engine/models/moss/weights.h"

namespace transcribe::moss {

struct MossModel;
struct MossSession;

// T prompt rows: inputs "dec.input_ids", "dec.audio_dense", "dec.keep_mask", "dec.positions",
// "dec.attn_mask"; the logits "dec.logits_raw" [V] of row T - 1. `last_row_only` runs the last
// layer on the last row alone.
speech_lm::Prefill build_decoder_prefill_graph(ggml_context* ctx, const MossModel& m, const CausalLmKvCache& cache,
                                               int32_t T, bool use_flash, bool last_row_only);

// Rows chunk.start … chunk.end() - 1 over the cache the chunks before it filled ("dec.chunk.*");
// the logits only for the last chunk.
speech_lm::PrefillChunkGraph build_decoder_chunk_graph(ggml_context* ctx, const MossModel& m,
                                                       const CausalLmKvCache& cache,
                                                       const speech_lm::PrefillChunk& chunk, bool use_flash);

// The prompt prefilled into the session's cache in chunks of `chunk` rows; the last row's logits
// into *out_logits. The statuses of speech_lm::chunked_prefill.
transcribe_status chunked_prefill(MossSession* s, const MossModel& m, const std::vector<int32_t>& tokens,
                                  const std::vector<float>& audio_rows, const std::vector<float>& keep_mask,
                                  int32_t chunk, std::vector<float>* out_logits);

// One token over n_kv cache positions.
speech_lm::Step build_decoder_step_graph(ggml_context* ctx, const MossModel& m, const CausalLmKvCache& cache,
                                         int32_t n_kv, bool use_flash);

// B prompts padded to E rows over a batched cache of B streams (fused attention only).
speech_lm::PrefillBatched build_decoder_prefill_graph_batched(ggml_context* ctx, const MossModel& m,
                                                              const CausalLmKvCache& cache, int32_t E, int32_t B,
                                                              bool use_flash);

// One token per stream over n_kv positions of a batched cache of B streams (fused attention).
speech_lm::Step build_decoder_step_graph_batched(ggml_context* ctx, const MossModel& m, const CausalLmKvCache& cache,
                                                 int32_t n_kv, int32_t B, bool use_flash);

}  // namespace transcribe::moss
