/*
 * Checks the requested geometry and the cache, then hands graph construction to the shared
 * speech_lm builders. Prefill and step each come in a single-lane and a batched form, and both
 * work on a cache the caller owns and passes in. The checks run before the builder touches the
 * ggml context, so a refused call adds no tensors to it. The four builders share one label and the
 * same decoder_hparams view, which keeps prefill and step graphs in agreement about the decoder's
 * shape.
 */
#include "engine/models/canary_qwen/decoder.h"

#include "engine/core/log.h"
#include "engine/models/canary_qwen/names.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kCqDecoderLabel = names::kArchitecture;

const speech_lm::PrefillNames kCqPrefillNames = {
    .input_ids = "dec.input_ids",
    .audio = "dec.audio_in",
    .positions = "dec.positions",
    .mask = "dec.attn_mask",
    .token_emb = "dec.token_emb",
    .audio_injected = names::kDumpAudioInjected,
    .block_fmt = names::kDumpDecBlockOut,
    .before_head = names::kDumpBeforeHead,
    .logits = names::kDumpLogitsGen0,
};

// One null tensor of the pair is enough to refuse; how many positions the cache holds is checked
// separately by each caller.
bool cq_cache_ready(const CausalLmKvCache& kv) { return kv.k != nullptr && kv.v != nullptr; }

}  // namespace

CausalLmHparams decoder_hparams(const Hparams& hp) {
  return speech_lm::causal_hparams_of(hp);
}

PrefillGraph build_decoder_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         const CausalLmKvCache& kv, int32_t t_prompt, int32_t t_audio,
                                         int32_t prefix_len, int32_t suffix_len, bool flash, bool last_only) {
  // The geometry is copied in before the checks, so a refused record still carries the requested
  // numbers. Test the graph for success, not these fields.
  PrefillGraph r;
  r.t_prompt = t_prompt;
  r.t_audio = t_audio;
  r.prefix_len = prefix_len;
  r.suffix_len = suffix_len;
  if (ctx == nullptr || t_prompt < 1 || t_audio < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
    return r;
  }
  // The sum is widened to 64 bits so that large lengths cannot overflow. For example, prefix 10,
  // audio 50 and suffix 4 need t_prompt 64. Zero audio frames pass if prefix and suffix fill the
  // prompt.
  if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + t_audio + suffix_len != t_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                   prefix_len, t_audio, suffix_len, t_prompt);
    return r;
  }
  if (!cq_cache_ready(kv)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: kv_cache not initialized");
    return r;
  }
  // Equality passes: a prompt may fill the cache exactly, which then has no slot left for a
  // generated token.
  if (kv.capacity < t_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt,
                   kv.capacity);
    return r;
  }
  // suffix_len is not handed on, because the check above has already tied it to the other three
  // lengths.
  r.g = speech_lm::build_prefill(ctx, w.dec, decoder_hparams(hp), kv, t_prompt, t_audio, prefix_len, flash, last_only,
                                 0, 1, kCqPrefillNames, kCqDecoderLabel);
  return r;
}

speech_lm::Step build_decoder_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         const CausalLmKvCache& kv, int32_t max_n_kv, bool flash) {
  if (ctx == nullptr || max_n_kv < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
    return {};
  }
  if (!cq_cache_ready(kv)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen step: kv_cache not initialized");
    return {};
  }
  if (kv.capacity < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   kv.capacity);
    return {};
  }
  // The 1 is the lane count; the batched form below passes b in the same place to the same
  // builder.
  return speech_lm::build_step(ctx, w.dec, decoder_hparams(hp), kv, max_n_kv, 1, flash, kCqDecoderLabel);
}

speech_lm::PrefillBatched build_decoder_prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                              const CausalLmKvCache& kv, int32_t t, int32_t a,
                                                              int32_t b, bool flash) {
  // The lane count must match the cache exactly; a cache with more lanes than b is refused too.
  // Unlike the single-lane prefill, this one also refuses a prompt without audio (a < 1).
  if (!flash || ctx == nullptr || t < 1 || a < 1 || b < 1 || !cq_cache_ready(kv) || kv.n_seq != b || kv.capacity < t) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen prefill(batched): invalid arg");
    return {};
  }
  return speech_lm::build_prefill_batched(ctx, w.dec, decoder_hparams(hp), kv, t, b, flash, kCqDecoderLabel);
}

speech_lm::Step build_decoder_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                 const CausalLmKvCache& kv, int32_t max_n_kv, int32_t b, bool flash) {
  // max_n_kv may equal the capacity but not exceed it, as in the single-lane step.
  if (!flash || ctx == nullptr || max_n_kv < 1 || b < 1 || !cq_cache_ready(kv) || kv.n_seq != b ||
      kv.capacity < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen step(batched): invalid arg");
    return {};
  }
  return speech_lm::build_step(ctx, w.dec, decoder_hparams(hp), kv, max_n_kv, b, flash, kCqDecoderLabel);
}

}  // namespace transcribe::canary_qwen
