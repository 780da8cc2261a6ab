/*
 * Decodes one audio window on ggml graphs: prompt runs all prompt tokens from position 0 and fills
 * the self caches, then step adds one token per call. With reusable_ set, prompt ends by building
 * a single step graph that step feeds again and again; otherwise step_rebuilt makes a new graph
 * for each token. The graphs share the session's compute context, which is cleared for each new
 * one, so results must be read before the next graph is built. The cross caches must already hold
 * the window's encoder frames.
 */
#include "engine/models/whisper/graph_decoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/whisper/encoder.h"

namespace transcribe::whisper {
namespace {

// The prompt size is the largest of the three, and ensure_compute_ctx keeps a context that is big
// enough, so the step graphs that follow a prompt reuse its context instead of making a smaller
// one.
constexpr size_t kPromptCtxBytes = size_t{16} << 20;
constexpr size_t kStepGraphCtxBytes = size_t{8} << 20;
constexpr size_t kRebuiltStepCtxBytes = size_t{4} << 20;

// Copies a single row of [V, n] logits to the host. The row starts at row * nb[1] bytes, so a long
// prompt doesn't have to be read back whole.
void read_row(ggml_tensor* logits, int64_t row, std::vector<float>* out) {
  const size_t V = static_cast<size_t>(logits->ne[0]);
  out->resize(V);
  ggml_backend_tensor_get(logits, out->data(), static_cast<size_t>(row) * logits->nb[1], V * sizeof(float));
}

// Adds the time since `*mark` to `*total` and moves the mark.
void lap(int64_t* mark, int64_t* total) {
  const int64_t now = now_us();
  *total += now - *mark;
  *mark = now;
}

}  // namespace

// Doubles from 256 until at least 256 rows remain after the prompt, then caps at the text context.
// A prompt of 4 tokens needs 260, so the span becomes 512, and a context of 448 cuts it to 448.
int32_t step_graph_span(int32_t n_prompt, int32_t n_text_ctx) {
  int32_t span = 256;
  while (span < n_prompt + 256) span *= 2;
  return std::min(span, n_text_ctx);
}

GraphWindowDecoder::GraphWindowDecoder(WhisperSession* session, const WhisperModel& model, int32_t n_enc_frames,
                                       bool reusable_step, bool dump)
    : s_(session), m_(model), T_(n_enc_frames), reusable_(reusable_step), dump_(dump && dump_enabled()) {}

// Starts the window over: n_past is 0, so the prompt's keys and values overwrite the self caches
// from row 0. It can be called again for another attempt at the same window.
transcribe_status GraphWindowDecoder::prompt(const std::vector<int32_t>& tokens, int32_t sot_index,
                                             std::vector<float>* last_logits, std::vector<float>* sot_logits) {
  const int32_t n = static_cast<int32_t>(tokens.size());
  WhisperPhaseTimes& times = s_->perf.prompt;
  ++s_->perf.prompts;
  // Only the first attempt is dumped. The short circuit means attempts_ counts only while dumping
  // is on, which is also the only time step_rebuilt looks at it.
  const bool dump = dump_ && ++attempts_ == 1;
  attempt_steps_ = 0;
  int64_t t = now_us();
  if (!ensure_compute_ctx(s_, kPromptCtxBytes)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: ensure_compute_ctx (prompt) failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  WhisperDecoderKvGraph g = build_decoder_kv_graph(
      s_->compute_ctx.get(), m_.weights, m_.hparams, s_->kv,
      {.n_tokens = n, .n_past = 0, .n_enc_frames = T_, .kv_pad = 1, .flags = decoder_flash_flag(s_->flash_dec)});
  // No raw-only flag was passed, so both outputs are expected and a null logits means the graph
  // was refused.
  if (g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The marks have to be set before allocation, which is when the scheduler decides whose memory
  // may be reused.
  if (dump) {
    for (ggml_tensor* x : {g.token_emb, g.pos_emb, g.embed_sum, g.out_before_head}) dump_mark_output(x);
    for (ggml_tensor* x : g.blocks) dump_mark_output(x);
  }
  lap(&t, &times.build_us);
  if (allocate_graph(s_, g.graph, {}) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  lap(&t, &times.alloc_us);
  std::vector<int32_t> pos(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (g.causal_mask != nullptr) set_f32(g.causal_mask, causal_mask_values(n, 0, g.n_kv_attended));
  if (g.cross_mask != nullptr) set_f32(g.cross_mask, cross_mask_values(n, T_, s_->kv.n_cross_pad));
  int64_t us = 0;
  if (transcribe_status st = compute_graph(s_, g.graph, {}, &us); st != TRANSCRIBE_OK) return st;
  lap(&t, &times.compute_us);
  read_row(g.logits_raw, n - 1, last_logits);
  // An absent or out-of-range sot_index is not an error; sot_logits is then left as the caller
  // passed it.
  if (sot_logits != nullptr && sot_index >= 0 && sot_index < n) read_row(g.logits_raw, sot_index, sot_logits);
  lap(&t, &times.tget_us);
  if (dump) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    for (size_t i = 0; i < g.blocks.size(); ++i) {
      const std::string name = "dec.block." + std::to_string(i) + ".out";
      const std::string stage = "decoder.block" + std::to_string(i) + ".out";
      dump_tensor(name.c_str(), g.blocks[i], stage.c_str());
    }
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    if (g.logits != nullptr) dump_tensor("dec.logits", g.logits, "decoder.logits");
  }
  s_->kv.n_past = n;
  // Must stay last: preparing the step graph clears the context that holds g, so the reads and
  // dumps above would otherwise touch dead tensors.
  return reusable_ ? prepare_step_graph(n) : TRANSCRIBE_OK;
}

// Builds and allocates the step graph once per prompt, so the steps themselves pay only for
// uploads, computation and reading back.
transcribe_status GraphWindowDecoder::prepare_step_graph(int32_t n_prompt) {
  max_n_kv_ = step_graph_span(n_prompt, std::min(m_.hparams.max_target_positions, s_->kv.n_ctx));
  int64_t t = now_us();
  if (!ensure_compute_ctx(s_, kStepGraphCtxBytes)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: ensure_compute_ctx (step) failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  step_ = build_step_graph(s_->compute_ctx.get(), m_.weights, m_.hparams, s_->kv,
                           {.max_n_kv = max_n_kv_, .n_enc_frames = T_, .flash = s_->flash_dec});
  if (step_.logits_raw == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: build_step_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  lap(&t, &s_->perf.step.build_us);
  if (allocate_graph(s_, step_.graph, {}) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  lap(&t, &s_->perf.step.alloc_us);
  // Opens the prompt's keys only; step opens one more each time. After a prompt of 4 tokens keys 0
  // to 3 are open, and the first step, at n_past 4, opens key 4.
  step_mask_ = step_mask_values(n_prompt - 1, max_n_kv_);
  // T_ is fixed for the window, so these values are computed once and uploaded again at each step.
  if (step_.cross_mask != nullptr) step_cross_mask_ = cross_mask_values(1, T_, s_->kv.n_cross_pad);
  return TRANSCRIBE_OK;
}

// On the reusable path the calls must advance n_past by one from the prompt's length. The mask is
// only ever opened, so a skipped position would stay hidden and a return to an earlier one would
// still see the later keys.
transcribe_status GraphWindowDecoder::step(int32_t token, int32_t n_past, std::vector<float>* logits, bool* more) {
  *more = true;
  if (!reusable_) return step_rebuilt(token, n_past, logits);
  // Running out of rows ends decoding without an error: more turns false and logits is not
  // written. The check also keeps the mask write below within bounds.
  if (n_past >= max_n_kv_) {
    transcribe_log(TRANSCRIBE_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", max_n_kv_, n_past);
    *more = false;
    return TRANSCRIBE_OK;
  }
  ++s_->perf.steps;
  int64_t t = now_us();
  // kv_idx is an I64 tensor, so the position is widened first; uploading n_past itself would
  // supply only four of the eight bytes.
  const int64_t row = n_past;
  step_mask_[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
  // The scheduler may reuse an input's memory once read: every input goes up every step.
  ggml_backend_tensor_set(step_.token_id, &token, 0, sizeof token);
  ggml_backend_tensor_set(step_.pos_id, &n_past, 0, sizeof n_past);
  ggml_backend_tensor_set(step_.kv_idx, &row, 0, sizeof row);
  ggml_backend_tensor_set(step_.mask, step_mask_.data(), 0, step_mask_.size() * sizeof(ggml_fp16_t));
  if (step_.cross_mask != nullptr) set_f32(step_.cross_mask, step_cross_mask_);
  int64_t us = 0;
  if (transcribe_status st = compute_graph(s_, step_.graph, {}, &us); st != TRANSCRIBE_OK) return st;
  lap(&t, &s_->perf.step.compute_us);
  read_row(step_.logits_raw, 0, logits);
  lap(&t, &s_->perf.step.tget_us);
  // Advanced only after the computation succeeded, so a failed step doesn't count its row as
  // filled.
  s_->kv.n_past = n_past + 1;
  return TRANSCRIBE_OK;
}

// Same result as a reusable step, but the graph is built for exactly this n_past, so it attends
// over the cached rows plus the new one and has no fixed span to run out of.
transcribe_status GraphWindowDecoder::step_rebuilt(int32_t token, int32_t n_past, std::vector<float>* logits) {
  WhisperPhaseTimes& times = s_->perf.step;
  ++s_->perf.steps;
  int64_t t = now_us();
  if (!ensure_compute_ctx(s_, kRebuiltStepCtxBytes)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: ensure_compute_ctx (step) failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  WhisperDecoderKvGraph g = build_decoder_kv_graph(
      s_->compute_ctx.get(), m_.weights, m_.hparams, s_->kv,
      {.n_tokens = 1, .n_past = n_past, .n_enc_frames = T_, .kv_pad = 1,
       .flags = kDecoderRawLogitsOnly | decoder_flash_flag(s_->flash_dec)});
  // The raw-only flag leaves logits null by design, so refusal shows in logits_raw here, unlike in
  // prompt.
  if (g.logits_raw == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  lap(&t, &times.build_us);
  if (allocate_graph(s_, g.graph, {}) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (step)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  lap(&t, &times.alloc_us);
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
  ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
  if (g.causal_mask != nullptr) set_f32(g.causal_mask, causal_mask_values(1, n_past, g.n_kv_attended));
  if (g.cross_mask != nullptr) set_f32(g.cross_mask, cross_mask_values(1, T_, s_->kv.n_cross_pad));
  int64_t us = 0;
  if (transcribe_status st = compute_graph(s_, g.graph, {}, &us); st != TRANSCRIBE_OK) return st;
  lap(&t, &times.compute_us);
  read_row(g.logits_raw, 0, logits);
  lap(&t, &times.tget_us);
  // Dumps the raw logits of the twentieth step of the first attempt. The counter moves only while
  // dumping that attempt, and prompt resets it.
  if (dump_ && attempts_ == 1 && ++attempt_steps_ == 20) {
    dump_tensor("dec.logits_raw.gen20", g.logits_raw, "decoder.logits_raw.gen20");
  }
  s_->kv.n_past = n_past + 1;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
