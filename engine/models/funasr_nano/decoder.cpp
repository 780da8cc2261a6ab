/*
 * Checks the arguments for the funasr_nano decoder graphs and passes them to the shared speech_lm
 * builders together with the family's weights, decoder sizes and tensor names. There is a prefill
 * and a step for one prompt, and the same pair for n lanes. Neither form may cover more positions
 * than the cache's capacity, and the batched pair also needs a cache with exactly n lanes. A
 * refusal is logged and returns an empty result, so callers test the result before computing.
 */
#include "engine/models/funasr_nano/decoder.h"

#include "engine/core/log.h"
#include "engine/models/funasr_nano/model.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kDecoderLabel = "funasr_nano";

// The one-prompt prefill alone passes these names on. block_fmt is a pattern filled with a block
// index, for example "dec.block.0.out". Designated initializers must follow the order of the
// struct's fields.
const speech_lm::PrefillNames kPrefillNames = {
    .input_ids = "dec.input_ids",
    .audio = "dec.audio_in",
    .positions = "dec.positions",
    .mask = "dec.attn_mask",
    .token_emb = "dec.token_emb",
    .audio_injected = "dec.inputs_embeds.with_audio",
    .block_fmt = "dec.block.%d.out",
    .before_head = "dec.out_before_head",
    .logits = "dec.logits_raw.prefill",
};

bool cache_ready(const CausalLmKvCache& kv) { return kv.k != nullptr && kv.v != nullptr; }

}  // namespace

speech_lm::Prefill build_decoder_prefill_graph(ggml_context* ctx, const Weights& w, const FunAsrNanoModel& m,
                                               const CausalLmKvCache& kv, int32_t t_prompt, int32_t n_audio,
                                               int32_t prefix_len, int32_t suffix_len, uint32_t flags) {
  if (ctx == nullptr || t_prompt < 1 || n_audio < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt,
                   n_audio);
    return {};
  }
  // The sum is taken in 64 bits, so large lengths cannot wrap around to a matching total. With a
  // prefix of 5, 20 audio rows and a suffix of 3, only t_prompt = 28 passes.
  if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + n_audio + suffix_len != t_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                   prefix_len, n_audio, suffix_len, t_prompt);
    return {};
  }
  if (!cache_ready(kv)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: kv_cache not initialized");
    return {};
  }
  // A prompt that exactly fills the cache is accepted here, though it leaves no position for a
  // generated token.
  if (t_prompt > kv.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt,
                   kv.capacity);
    return {};
  }
  // The suffix is not passed on because it follows from the other lengths: 28 - 5 - 20 = 3. The
  // flags are independent bits, so 0x101 asks for both fused attention and the last row only.
  return speech_lm::build_prefill(ctx, w.dec, m.dec_hp, kv, t_prompt, n_audio, prefix_len, (flags & kPrefillFlash) != 0,
                                  (flags & kPrefillLastRowOnly) != 0, 0, 1, kPrefillNames, kDecoderLabel);
}

speech_lm::Step build_decoder_step_graph(ggml_context* ctx, const Weights& w, const FunAsrNanoModel& m,
                                         const CausalLmKvCache& kv, int32_t n_step, bool flash) {
  if (ctx == nullptr || n_step < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", n_step);
    return {};
  }
  if (!cache_ready(kv)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano step: kv_cache not initialized");
    return {};
  }
  if (n_step > kv.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_step,
                   kv.capacity);
    return {};
  }
  // The 1 after n_step is the lane count; the batched step below passes n in its place.
  return speech_lm::build_step(ctx, w.dec, m.dec_hp, kv, n_step, 1, flash, kDecoderLabel);
}

speech_lm::PrefillBatched build_decoder_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                              const FunAsrNanoModel& m, const CausalLmKvCache& kv,
                                                              int32_t t_max, int32_t audio_width, int32_t n,
                                                              bool flash) {
  // The lane count has to match exactly: a cache made for 8 lanes is refused for 6 prompts.
  // cache_ready is tested before the cache's sizes are compared, and one message covers all of
  // these cases.
  if (!flash || ctx == nullptr || t_max < 1 || audio_width < 1 || n < 1 || !cache_ready(kv) || kv.n_seq != n ||
      kv.capacity < t_max) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
    return {};
  }
  return speech_lm::build_prefill_batched(ctx, w.dec, m.dec_hp, kv, t_max, n, flash, kDecoderLabel);
}

speech_lm::Step build_decoder_step_graph_batched(ggml_context* ctx, const Weights& w, const FunAsrNanoModel& m,
                                                 const CausalLmKvCache& kv, int32_t n_kv, int32_t n, bool flash) {
  if (!flash || ctx == nullptr || n_kv < 1 || n < 1 || !cache_ready(kv) || kv.n_seq != n || kv.capacity < n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano step(batched): invalid arg");
    return {};
  }
  return speech_lm::build_step(ctx, w.dec, m.dec_hp, kv, n_kv, n, flash, kDecoderLabel);
}

}  // namespace transcribe::funasr_nano
