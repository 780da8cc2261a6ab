/*
 * Connects the moss model to the shared speech_lm graph builders, supplying its decoder weights,
 * hyperparameters, tensor names and architecture label. A prompt goes in either through the
 * one-shot prefill or through chunked_prefill, and the step graphs then extend the same key/value
 * cache one token at a time. The one-shot, step and batched builders first test their arguments
 * against the cache and return an empty result after logging a refusal, so callers must check for
 * a graph. The batched forms also need use_flash and a cache made for exactly B streams.
 */
#include "engine/models/moss/decoder.h"

#include "engine/core/log.h"
#include "engine/models/moss/model.h"
#include "engine/models/moss/names.h"

namespace transcribe::moss {
namespace {

// 16 · 2^20 bytes, 16 MiB, handed to the shared chunked prefill as its context size.
constexpr size_t kChunkContextBytes = size_t{16} << 20;

const speech_lm::PrefillNames kPrefillNames = {
    .input_ids = names::kDecInputIds,
    .audio = names::kDecAudioDense,
    .positions = names::kDecPositions,
    .mask = names::kDecAttnMask,
    .token_emb = names::kDecTokenEmb,
    .audio_injected = names::kDecAudioInjected,
    .block_fmt = names::kDecBlockFmt,
    .before_head = names::kDecOutBeforeHead,
    .logits = names::kDecLogits,
    .keep_mask = names::kDecKeepMask,
};

// The inputs have names of their own, but the logits keep the one-shot prefill's name, so a lookup
// by name is the same for both ways of prefilling.
const speech_lm::PrefillChunkNames kChunkNames = {
    .input_ids = names::kChunkInputIds,
    .audio = names::kChunkAudioDense,
    .keep_mask = names::kChunkKeepMask,
    .positions = names::kChunkPositions,
    .kv_idx = names::kChunkKvIdx,
    .mask = names::kChunkAttnMask,
    .logits = names::kDecLogits,
};

// Both the key and the value tensor must exist; a capacity above zero does not show that the cache
// has been allocated.
bool cache_ready(const CausalLmKvCache& kv) { return kv.k != nullptr && kv.v != nullptr; }

}  // namespace

speech_lm::Prefill build_decoder_prefill_graph(ggml_context* ctx, const MossModel& m, const CausalLmKvCache& cache,
                                               int32_t T, bool use_flash, bool last_row_only) {
  if (ctx == nullptr || T <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss decoder: invalid T_prompt=%d", T);
    return {};
  }
  if (!cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss decoder: kv_cache not initialized");
    return {};
  }
  // A prompt that fills the cache exactly is accepted: with a capacity of 512, T = 512 passes and
  // 513 is refused. Such a prompt leaves no free position for a following step.
  if (T > cache.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T, cache.capacity);
    return {};
  }
  return speech_lm::build_prefill_dense(ctx, m.weights.dec, m.dec_hp, cache, T, use_flash, last_row_only, kPrefillNames,
                                        names::kArchitecture);
}

speech_lm::PrefillChunkGraph build_decoder_chunk_graph(ggml_context* ctx, const MossModel& m,
                                                       const CausalLmKvCache& cache,
                                                       const speech_lm::PrefillChunk& chunk, bool use_flash) {
  // The dense splice expects one audio row for each token row, mixed in by the keep mask, which is
  // the layout chunked_prefill below also passes.
  return speech_lm::build_prefill_chunk(ctx, m.weights.dec, m.dec_hp, cache, chunk, speech_lm::AudioSplice::dense,
                                        use_flash, kChunkNames, names::kArchitecture);
}

transcribe_status chunked_prefill(MossSession* s, const MossModel& m, const std::vector<int32_t>& tokens,
                                  const std::vector<float>& audio_rows, const std::vector<float>& keep_mask,
                                  int32_t chunk, std::vector<float>* out_logits) {
  const size_t T = tokens.size();
  // The input struct below carries bare pointers and a token count only, so the lengths have to be
  // proved here. With 100 tokens and a hidden size of 1024, keep_mask needs 100 floats and
  // audio_rows 102400, including rows for tokens that carry no audio.
  if (keep_mask.size() != T || audio_rows.size() != T * static_cast<size_t>(m.hparams.hidden)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // `in` borrows the caller's vectors, which must stay unchanged until the call below returns.
  const speech_lm::ChunkedPrefillInput in{.ids = tokens.data(),
                                          .n_tokens = static_cast<int32_t>(T),
                                          .splice = speech_lm::AudioSplice::dense,
                                          .dense = audio_rows.data(),
                                          .keep = keep_mask.data()};
  const speech_lm::ChunkedPrefillOptions o{.chunk = chunk,
                                           .context_bytes = kChunkContextBytes,
                                           .flash = s->decoder_use_flash,
                                           .label = names::kArchitecture,
                                           .names = kChunkNames};
  return speech_lm::chunked_prefill(s, m.weights.dec, m.dec_hp, s->kv, in, o, out_logits);
}

speech_lm::Step build_decoder_step_graph(ggml_context* ctx, const MossModel& m, const CausalLmKvCache& cache,
                                         int32_t n_kv, bool use_flash) {
  // n_kv may equal the capacity but not exceed it. All the causes share one log line, which shows
  // only n_kv.
  if (ctx == nullptr || n_kv <= 0 || !cache_ready(cache) || n_kv > cache.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", n_kv);
    return {};
  }
  // The 1 is the stream count; the batched step calls the same builder with B.
  return speech_lm::build_step(ctx, m.weights.dec, m.dec_hp, cache, n_kv, 1, use_flash, names::kArchitecture);
}

speech_lm::PrefillBatched build_decoder_prefill_graph_batched(ggml_context* ctx, const MossModel& m,
                                                              const CausalLmKvCache& cache, int32_t E, int32_t B,
                                                              bool use_flash) {
  // Without use_flash the batched graph is refused rather than built another way, so a caller with
  // flash attention off has to run its prompts one by one.
  if (ctx == nullptr || !use_flash || E <= 0 || B <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
    return {};
  }
  // The stream count must match exactly, while the capacity may be larger: a cache of 4 streams
  // and 512 positions takes B = 4 with E = 300, but not B = 3.
  if (!cache_ready(cache) || cache.n_seq != B || cache.capacity < E) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
    return {};
  }
  return speech_lm::build_prefill_batched(ctx, m.weights.dec, m.dec_hp, cache, E, B, use_flash, names::kArchitecture);
}

speech_lm::Step build_decoder_step_graph_batched(ggml_context* ctx, const MossModel& m, const CausalLmKvCache& cache,
                                                 int32_t n_kv, int32_t B, bool use_flash) {
  // cache_ready comes before the n_seq and capacity tests, and the same exact match on B applies
  // as in the batched prefill, so one cache serves both graphs.
  if (ctx == nullptr || !use_flash || n_kv <= 0 || B <= 0 || !cache_ready(cache) || cache.n_seq != B ||
      cache.capacity < n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
    return {};
  }
  return speech_lm::build_step(ctx, m.weights.dec, m.dec_hp, cache, n_kv, B, use_flash, names::kArchitecture);
}

}  // namespace transcribe::moss
