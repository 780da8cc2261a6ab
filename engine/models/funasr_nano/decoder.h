#pragma once
// The funasr_nano decoder graphs over the shared speech-LLM builders: one prompt's prefill with
// the audio rows spliced in place of the placeholders, the single step, and their batched forms,
// each refusing what the family's cache cannot hold.

#include <cstdint>

#include <ggml.h>

#include "engine/decoding/causal_lm.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/funasr_nano/weights.h"

namespace transcribe::funasr_nano {

struct FunAsrNanoModel;

// Prefill flag bits: fused attention; the last layer on the last row only (off while dumping).
inline constexpr uint32_t kPrefillFlash = 1u;
inline constexpr uint32_t kPrefillLastRowOnly = 1u << 8;

// Prompt rows prefix_len .. prefix_len + n_audio - 1 are audio; suffix_len rows follow. Inputs
// "dec.input_ids", "dec.audio_in" (only with audio), "dec.positions", "dec.attn_mask"; the logits
// "dec.logits_raw.prefill" [vocab]. Empty (logged) on arguments that do not add up or a cache too
// small.
speech_lm::Prefill build_decoder_prefill_graph(ggml_context* ctx, const Weights& w, const FunAsrNanoModel& m,
                                               const CausalLmKvCache& kv, int32_t t_prompt, int32_t n_audio,
                                               int32_t prefix_len, int32_t suffix_len, uint32_t flags);

// One token over n_step cache positions.
speech_lm::Step build_decoder_step_graph(ggml_context* ctx, const Weights& w, const FunAsrNanoModel& m,
                                         const CausalLmKvCache& kv, int32_t n_step, bool flash);

// n prompts padded to t_max rows over a batched cache made for n lanes (fused attention only).
speech_lm::PrefillBatched build_decoder_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                              const FunAsrNanoModel& m, const CausalLmKvCache& kv,
                                                              int32_t t_max, int32_t audio_width, int32_t n,
                                                              bool flash);

// One token per lane over n_kv positions of a batched cache made for n lanes (fused attention).
speech_lm::Step build_decoder_step_graph_batched(ggml_context* ctx, const Weights& w, const FunAsrNanoModel& m,
                                                 const CausalLmKvCache& kv, int32_t n_kv, int32_t n, bool flash);

}  // namespace transcribe::funasr_nano
