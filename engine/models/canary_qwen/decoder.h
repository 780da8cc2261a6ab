#pragma once
// The canary_qwen decoder graphs around the shared speech-LLM builders: the prefill of one
// prompt with the audio frames spliced in, the one-token step, and their batched forms. Each
// checks its geometry first (one error line and an empty record on a refusal); a record without
// a graph or its result means failure.

#include <cstdint>

#include <ggml.h>

#include "engine/decoding/causal_lm.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/canary_qwen/hparams.h"
#include "engine/models/canary_qwen/weights.h"

namespace transcribe::canary_qwen {

// The decoder's attention shape and norms as the layer builders read them.
CausalLmHparams decoder_hparams(const Hparams& hp);

struct PrefillGraph {
  speech_lm::Prefill g;  // "dec.input_ids", "dec.audio_in", "dec.positions", "dec.attn_mask" -> "dec.logits_raw.gen0"
  int32_t t_prompt = 0;
  int32_t t_audio = 0;
  int32_t prefix_len = 0;
  int32_t suffix_len = 0;
};

// T_prompt ids whose rows prefix_len .. prefix_len + T_audio - 1 are the audio frames, into the
// single-lane cache from slot 0. `last_only` computes the last layer for the last row only.
PrefillGraph build_decoder_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         const CausalLmKvCache& kv, int32_t t_prompt, int32_t t_audio,
                                         int32_t prefix_len, int32_t suffix_len, bool flash, bool last_only);

// One token over max_n_kv cache positions of the single-lane cache.
speech_lm::Step build_decoder_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         const CausalLmKvCache& kv, int32_t max_n_kv, bool flash);

// B prompts padded to T over a batched cache of B lanes (fused attention only).
speech_lm::PrefillBatched build_decoder_prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                              const CausalLmKvCache& kv, int32_t t, int32_t a,
                                                              int32_t b, bool flash);

// One token for each of B lanes over max_n_kv positions (fused attention only).
speech_lm::Step build_decoder_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                 const CausalLmKvCache& kv, int32_t max_n_kv, int32_t b, bool flash);

}  // namespace transcribe::canary_qwen
