#pragma once
// The voxtral_realtime decoder around the shared causal-LM builders: every position's input is
// its token's embedding plus the audio token of that position, every layer's feed-forward norm
// is a column of the session's delay-dependent scale, and the head is the token embedding.

#include <cstdint>

#include <ggml.h>

#include "engine/decoding/speech_lm.h"
#include "engine/models/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

// Makes the session's "ada.scale_all" hold the feed-forward norms for `n_delay` delay tokens:
// column l = norm_ffn_l ⊙ (1 + W2_l · GELU(W1_l · t)) with t the time embedding of n_delay. No
// work when it already does. 0, 7 (allocation) or 8 (scheduler or compute).
transcribe_status ensure_ada_scale(Session* s, const Model& m, int32_t n_delay);

// The time embedding of n (E values): cos(n · f_i), then sin(n · f_i), from the inverse
// frequencies f.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t E, int32_t n);

// The graphs. `ada` replaces each layer's feed-forward norm by its column (null: the file's
// norms). Each logs and comes back without a graph on a refused request. The prefill's keep mask
// ("dec.keep_mask", [1, T]) is the caller's to fill with ones (set_prefill_keep).
speech_lm::Prefill build_decoder_prefill_graph(ggml_context* ctx, const Model& m, const CausalLmKvCache& kv,
                                               ggml_tensor* ada, int32_t T, bool flash, bool all_logits);
// Fills the prefill's keep mask with ones: every position keeps its token's embedding.
void set_prefill_keep(const speech_lm::Prefill& g);
speech_lm::Step build_decoder_step_graph(ggml_context* ctx, const Model& m, const CausalLmKvCache& kv,
                                         ggml_tensor* ada, int32_t max_n_kv, bool flash);
speech_lm::Verify build_decoder_verify_graph(ggml_context* ctx, const Model& m, const CausalLmKvCache& kv,
                                             ggml_tensor* ada, int32_t T_verify, int32_t max_n_kv, bool flash);
speech_lm::PrefillBatched build_decoder_prefill_graph_batched(ggml_context* ctx, const Model& m,
                                                              const CausalLmKvCache& kv, ggml_tensor* ada,
                                                              int32_t T_prompt, int32_t n_batch, bool flash);
speech_lm::Step build_decoder_step_graph_batched(ggml_context* ctx, const Model& m, const CausalLmKvCache& kv,
                                                 ggml_tensor* ada, int32_t max_n_kv, int32_t n_batch, bool flash);

}  // namespace transcribe::voxtral_realtime
