/*
 * Builds the voxtral decoder's prefill and one-token step graphs by handing its weights,
 * hyperparameters and KV cache to the shared speech_lm builders. Most builders first test their
 * sizes against the cache, and on a mismatch log the reason and return an empty result, so callers
 * must look for a missing graph. Two functions work on the session instead: one runs a whole
 * chunked prefill, the other builds and allocates a step graph ready to compute. The cache must
 * exist before a prefill or step is built, and the prompt has to be prefilled before steps can
 * extend it.
 */
#include "engine/models/voxtral/decoder.h"

#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/models/voxtral/model.h"
#include "engine/models/voxtral/names.h"

namespace transcribe::voxtral {
namespace {

// Used by the one-shot prefill alone; the chunked paths pass an empty set of names.
const speech_lm::PrefillNames kVoxPrefillNames = {
    .input_ids = names::kDecInputIds,
    .audio = names::kDecEncOut,
    .positions = names::kDecPositions,
    .mask = names::kDecAttnMask,
    .token_emb = names::kDecTokenEmb,
    .audio_injected = names::kDecAudioInjected,
    .block_fmt = names::kDecBlockFmt,
    .before_head = names::kDecOutBeforeHead,
    .logits = names::kDecLogits,
};

// Tells only that both cache tensors exist. Capacity and sequence count are compared by the
// callers.
bool vox_cache_ready(const CausalLmKvCache& kv) { return kv.k != nullptr && kv.v != nullptr; }

}  // namespace

speech_lm::Prefill build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralModel& m,
                                       const CausalLmKvCache& kv, int32_t T, int32_t n_audio, int32_t prefix,
                                       int32_t suffix, bool flash, bool last_only) {
  if (ctx == nullptr || T <= 0 || n_audio <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T, n_audio);
    return {};
  }
  // The three spans must cover the prompt exactly: prefix 4, audio 375 and suffix 6 need T = 385,
  // and 384 is refused. suffix serves only this test and is not passed on, since it follows from
  // the other three.
  if (prefix < 0 || suffix < 0 || prefix + n_audio + suffix != T) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix,
                   n_audio, suffix, T);
    return {};
  }
  if (!vox_cache_ready(kv)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
    return {};
  }
  // The bound is inclusive, so a prompt that fills the cache exactly is accepted.
  if (T > kv.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, kv.capacity);
    return {};
  }
  return speech_lm::build_prefill(ctx, w.dec, m.dec_hp, kv, T, n_audio, prefix, flash, last_only, 0, 1,
                                  kVoxPrefillNames, names::kArchitecture);
}

// Passes its arguments straight on, so the context, cache and chunk must already be valid when
// this is called.
speech_lm::PrefillChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const VoxtralWeights& w,
                                                       const VoxtralModel& m, const CausalLmKvCache& kv,
                                                       const speech_lm::PrefillChunk& chunk, bool flash) {
  return speech_lm::build_prefill_chunk(ctx, w.dec, m.dec_hp, kv, chunk, speech_lm::AudioSplice::run, flash, {},
                                        names::kArchitecture);
}

transcribe_status prefill_chunked(VoxtralSession* s, const VoxtralModel& m, const VoxtralPrompt& prompt,
                                  int32_t n_audio, int32_t chunk, std::vector<float>* logits) {
  // The input borrows raw pointers to the prompt's ids and the session's audio embeddings. Neither
  // vector may be resized or freed until chunked_prefill returns.
  const speech_lm::ChunkedPrefillInput in{.ids = prompt.ids.data(),
                                          .n_tokens = static_cast<int32_t>(prompt.ids.size()),
                                          .audio = s->audio_emb.data(),
                                          .audio_start = prompt.audio_start,
                                          .n_audio = n_audio};
  // Attention follows the session's dec_use_flash, the same setting prepare_step_graph uses, so
  // chunked prefill and steps run the same kind.
  const speech_lm::ChunkedPrefillOptions o{
      .chunk = chunk, .context_bytes = kPrefillArenaBytes, .flash = s->dec_use_flash, .label = names::kArchitecture,
      .names = {}};
  return speech_lm::chunked_prefill(s, m.weights.dec, m.dec_hp, s->kv, in, o, logits);
}

speech_lm::Step build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralModel& m,
                                 const CausalLmKvCache& kv, int32_t max_n_kv, bool flash) {
  if (ctx == nullptr || max_n_kv <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", max_n_kv);
    return {};
  }
  if (!vox_cache_ready(kv)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral step: kv_cache not initialized");
    return {};
  }
  // With a capacity of 1024, max_n_kv = 1024 passes and 1025 is refused.
  if (max_n_kv > kv.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.capacity);
    return {};
  }
  return speech_lm::build_step(ctx, w.dec, m.dec_hp, kv, max_n_kv, 1, flash, names::kArchitecture);
}

// The order is fixed: the context must exist before the graph is built in it, and the graph before
// it can be allocated. What lands in *out points into the session's compute context and is usable
// only as long as that context lives.
transcribe_status prepare_step_graph(VoxtralSession* s, const VoxtralModel& m, int32_t max_n_kv,
                                     speech_lm::Step* out) {
  if (new_compute_context(s, kStepArenaBytes, {}) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run: ggml_init (step) failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = build_step_graph(s->compute_ctx.get(), m.weights, m, s->kv, max_n_kv, s->dec_use_flash);
  // A refusal by build_step_graph arrives here as null pointers and becomes a load error. By then
  // *out has already been overwritten.
  if (out->graph == nullptr || out->argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const transcribe_status st = allocate_graph(s, out->graph, {.new_scheduler = "voxtral run: ggml_backend_sched_new"});
  // Running out of memory only adds advice to the log; the status itself is returned unchanged
  // below, like that of other allocation failures.
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral run: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
                   "or shorten the audio.");
  }
  if (st != TRANSCRIBE_OK) return st;
  set_session_threads(s);
  return TRANSCRIBE_OK;
}

speech_lm::PrefillBatched build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                      const VoxtralModel& m, const CausalLmKvCache& kv, int32_t P,
                                                      int32_t audio_max, int32_t B, bool flash) {
  // The cache must have been made for exactly B sequences: one with n_seq = 4 is refused for B =
  // 3. audio_max is tested but not handed on, so a batch without audio still has to pass at least
  // 1.
  if (!flash || ctx == nullptr || P <= 0 || audio_max <= 0 || B <= 0 || !vox_cache_ready(kv) || kv.n_seq != B ||
      kv.capacity < P) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral prefill(batched): invalid arg");
    return {};
  }
  return speech_lm::build_prefill_batched(ctx, w.dec, m.dec_hp, kv, P, B, flash, names::kArchitecture);
}

speech_lm::Step build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralModel& m,
                                         const CausalLmKvCache& kv, int32_t C, int32_t B, bool flash) {
  if (!flash || ctx == nullptr || C <= 0 || B <= 0 || !vox_cache_ready(kv) || kv.n_seq != B || kv.capacity < C) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral step(batched): invalid arg");
    return {};
  }
  // The same shared builder as the single step, which passes 1 where this passes B.
  return speech_lm::build_step(ctx, w.dec, m.dec_hp, kv, C, B, flash, names::kArchitecture);
}

}  // namespace transcribe::voxtral
