// The run stages the canary and cohere families share: one utterance (features, encoder, cross
// cache, prompt pass, greedy decoding over the key/value cache, the result) and batches.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

#include "engine/core/arch_ops.h"
#include "engine/core/decode_loop.h"
#include "engine/core/dump.h"
#include "engine/core/encoder_positions.h"
#include "engine/core/env.h"
#include "engine/core/family_session.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/batched_decode.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/models/canary/enc_dec_model.h"
#include "engine/models/canary/names.h"
#include "engine/models/parakeet/weights.h"

namespace transcribe::canary {

// Entries that begin with a space are step names, which EncDecSteps joins to the label: for a
// canary model the first one becomes "canary run: compute context allocation failed — out of
// memory.". Entries that begin with %s go to transcribe_log as formats, so their conversions must
// agree in order and type with the arguments at the call sites, which are the same for both
// families.
const EncDecTexts kCanaryTexts = {
    .encoder_context = " run: compute context allocation failed — out of memory.",
    .encoder_compute = " run: encoder compute",
    .cross_context = " run: cross-KV compute context allocation failed — out of memory.",
    .cross_allocate = " run: cross-KV graph allocation failed — out of memory.",
    .prompt_context = " run: decoder-prompt compute context allocation failed — out of memory.",
    .prompt_allocate = " run: decoder-prompt graph allocation failed — out of memory.",
    .window_context = " run: step compute context allocation failed — out of memory.",
    .encode_one_context = " encode_one_to_host: compute context allocation failed — out of memory.",
    .batch_cross_context = " run_batch: cross-KV compute context allocation failed — out of memory.",
    .batch_cross_allocate = " run_batch: cross-KV graph allocation failed — out of memory.",
    .cache_failed = "%s run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                    "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
    .batch_cache_failed = "%s run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
                          "layers x %d batch) — out of memory.",
    .truncated = "%s run: output truncated at %d tokens — decode reached the generation budget / decoder context "
                 "(%d) before end-of-stream; the transcript may be incomplete.",
    .cache_full = "%s run: KV cache full at n_past=%d",
    .window_full = "%s run: hit max_n_kv=%d at n_past=%d",
};

// A format here may read fewer arguments than the call passes, since printf-style formatting
// ignores the surplus, but it can't skip one in the middle or reorder them. The two null entries
// are tested before logging in the token loops, which then stop silently and leave the report to
// the truncation warning in decode_utterance.
const EncDecTexts kCohereTexts = {
    .encoder_context = " run: ggml_init for compute_ctx failed — out of memory.",
    .encoder_compute = " run: encoder graph compute",
    .cross_context = " run: ggml_init for cross_kv failed — out of memory.",
    .cross_allocate = " run: cross_kv graph allocation failed — out of memory.",
    .prompt_context = " run: ggml_init for decoder prompt failed — out of memory.",
    .prompt_allocate = " run: decoder prompt graph allocation failed — out of memory.",
    .window_context = " run: new_compute_ctx failed (step) — out of memory.",
    .encode_one_context = " encode_one_to_host: ggml_init failed — out of memory.",
    .batch_cross_context = " run_batch: ggml_init for cross_kv failed — out of memory.",
    .batch_cross_allocate = " run_batch: cross_kv graph allocation failed — out of memory.",
    .cache_failed = "%s run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
                    "shorten the audio.",
    .batch_cache_failed = "%s run_batch: batched KV cache allocation failed — out of memory.",
    .truncated = "%s run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
                 "transcript may be incomplete.",
    .cache_full = nullptr,
    .window_full = nullptr,
};

namespace {

constexpr size_t kEncoderContextBytes = size_t{8} << 20;
// 4 MiB, used for the cross-cache, prompt and per-token graphs alike. The fixed-window step graph
// has its own 8 MiB size, and the batched step graph gets 16 MiB.
constexpr size_t kDecoderContextBytes = size_t{4} << 20;
constexpr size_t kStepContextBytes = size_t{8} << 20;
constexpr size_t kBatchCrossContextBytes = size_t{8} << 20;
constexpr size_t kBatchStepContextBytes = size_t{16} << 20;
// The fewest tokens a run may generate, whatever the audio length.
constexpr int32_t kMinGenerationBudget = 512;
// The smallest fixed step window, and the first window of a batched decode.
constexpr int32_t kMinStepWindow = 1024;
constexpr int32_t kInitialBatchWindow = 64;

// Relaxed loads and stores are enough, because the flag guards no other data: a reader only needs
// to see one of the two values.
std::atomic<bool> g_step_graphs_for_testing{false};

// A family's step names: "<label><text>" kept alive for the ComputeSteps that point at them.
class EncDecSteps {
 public:
  // A null `compute` is remembered in has_compute_, so get() can hand back a null name instead of
  // a pointer to an empty string.
  EncDecSteps(const EncDecModel* m, const char* context, const char* allocate, const char* compute)
      : context_(join(m, context)), scheduler_(join(m, " run: ggml_backend_sched_new")), allocate_(join(m, allocate)),
        compute_(compute != nullptr ? join(m, compute) : std::string()), has_compute_(compute != nullptr) {}
  // The pointers refer to this object's own strings, so callers keep the object as a named local
  // for as long as a graph is being set up and run. A temporary would leave them dangling at the
  // end of the statement in which a ComputeSteps was stored.
  ComputeSteps get() const {
    return {.new_context = context_.c_str(),
            .new_scheduler = scheduler_.c_str(),
            .allocate = allocate_.c_str(),
            .compute = has_compute_ ? compute_.c_str() : nullptr};
  }

 private:
  // Static because the constructor's initializer list calls it before the members exist.
  static std::string join(const EncDecModel* m, const char* text) { return std::string(m->label) + text; }
  std::string context_, scheduler_, allocate_, compute_;
  bool has_compute_;
};

// Polled at the top of each token turn and before each utterance a batch encodes. The session's
// `aborted` flag is set here, and the callers turn a true result into TRANSCRIBE_ERR_ABORTED. A
// session with no callback is never aborted by this check.
bool encdec_aborted(transcribe_session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

// Doubles from 1024 until `positions` fit, then applies the cap: 1100 positions under a cap of
// 4096 give 2048, and 400 under a cap of 448 give 448. Callers pass prompt plus budget, and
// generation_budget keeps that sum within n_ctx, so the cap never cuts below what the run needs.
// The coarse sizes also let batches with nearby budgets end up with the same cache shape, which
// run_batch_with_prompt can then reuse.
int32_t encdec_step_window(int32_t positions, int32_t cap) {
  int32_t n = kMinStepWindow;
  while (n < positions) n *= 2;
  return std::min(n, cap);
}

// The input has one row per relative position, 2T' - 1 for T' encoder frames, so T' is recovered
// as (rows + 1) / 2: 99 rows mean 50 frames. A graph without a position input passes null and
// nothing is uploaded. The table belongs to the caller, who keeps it in the session for single
// runs and in a local for batches.
void upload_positions(ggml_tensor* pos_in, int32_t d_enc, std::vector<float>* table) {
  if (pos_in == nullptr) return;
  fill_positional_table(table, static_cast<int32_t>((pos_in->ne[1] + 1) / 2), d_enc);
  set_f32(pos_in, *table);
}

// Projects the host copy of the encoder output into the cache's cross-attention keys and values,
// once per utterance, so that the prompt pass and every later step read them instead of
// recomputing them. It must run before decode_prompt, and s->enc_out must hold exactly t_enc rows
// of d_dec floats.
transcribe_status fill_cross_cache(EncDecSession* s, const EncDecModel* m, int32_t n_ctx, int32_t t_enc) {
  // The existing cache is kept only when its shape matches exactly. The batch test rejects one
  // left behind by a batched run of several utterances, and the n_cross test one made for audio of
  // another length.
  if (!s->kv.empty() && s->kv.n_cross == t_enc && s->kv.batch == 1 && s->kv.n_ctx == n_ctx) {
    // Old self-attention entries stay in the buffer. They do no harm, because the prompt pass
    // starts again at position 0 and later steps see only the positions written since then.
    s->kv.n_past = s->kv.n_past_prompt = 0;
    s->kv.cross_filled = false;
  } else {
    s->kv.reset();
    if (!kv_cache_init(&s->kv, m->net, m->backend, n_ctx, t_enc, cache_type_for_session(s->kv_type))) {
      // Cohere's wording names no sizes: the extra arguments go unread.
      transcribe_log(TRANSCRIBE_LOG_ERROR, m->texts->cache_failed, m->label, n_ctx, t_enc, m->net.d_dec,
                     m->net.n_layers);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  const EncDecSteps steps(m, m->texts->cross_context, m->texts->cross_allocate, " run: cross_kv compute");
  transcribe_status st = new_compute_context(s, kDecoderContextBytes, steps.get());
  if (st != TRANSCRIBE_OK) return st;
  CrossKvGraph cg = build_cross_kv_graph(s->compute_ctx.get(), m->net, s->kv, t_enc);
  if (cg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s run: build_cross_kv_graph failed", m->label);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = allocate_graph(s, cg.graph, steps.get())) != TRANSCRIBE_OK) return st;
  // Input tensors get their memory in allocate_graph, so they can be filled only after it. The
  // data comes from the host copy because the encoder's own output tensor belongs to the compute
  // context of the encoder stage, not to this one.
  set_f32(cg.encoder_out, s->enc_out);
  int64_t unused_us = 0;
  if ((st = compute_graph(s, cg.graph, steps.get(), &unused_us)) != TRANSCRIBE_OK) return st;
  // Set only after the computation has succeeded, so a failure on the way leaves the cache marked
  // as unfilled.
  s->kv.cross_filled = true;
  return TRANSCRIBE_OK;
}

// Must run after compute_graph and before the next compute context is made, since it reads the
// tensors of the graph that has just run.
void dump_decoder(const DecoderGraph& dg) {
  if (!dump_enabled()) return;
  dump_tensor(names::kDecTokenEmb, dg.token_emb, "decoder.embedding");
  dump_tensor(names::kDecPosEmb, dg.pos_emb, "decoder.position_embedding");
  dump_tensor(names::kDecEmbedNorm, dg.embed_norm, "decoder.embed_norm");
  for (ggml_tensor* t : dg.dumps) {
    const char* name = ggml_get_name(t);
    int layer = 0;
    char part[32] = {0};
    char sidecar[64];
    // Takes the layer number and part out of the tensor's name: "dec.layer.1.ffn" gives 1 and
    // "ffn", hence "decoder.layer1.ffn". The width of 31 leaves room for the terminator in `part`,
    // and the scan stops at the first character that is neither a lower-case letter nor an
    // underscore.
    if (std::sscanf(name, "dec.layer.%d.%31[a-z_]", &layer, part) == 2) {
      std::snprintf(sidecar, sizeof sidecar, "decoder.layer%d.%s", layer, part);
      dump_tensor(sidecar, t, name);
    }
    if (std::sscanf(name, "dec.block.%d.out", &layer) == 1) {
      std::snprintf(sidecar, sizeof sidecar, "decoder.block%d.out", layer);
      dump_tensor(name, t, sidecar);
    }
  }
  dump_tensor(names::kDecBeforeHead, dg.before_head, "decoder.out_before_head");
  dump_tensor(names::kDecLogitsRaw, dg.logits_raw, "decoder.logits_raw");
}

// The prompt pass: writes the prompt's keys and values and returns the first generated token.
transcribe_status decode_prompt(EncDecSession* s, const EncDecModel* m, const std::vector<int32_t>& prompt,
                                int32_t t_enc, int32_t* first) {
  const int32_t W = static_cast<int32_t>(prompt.size());
  const EncDecSteps steps(m, m->texts->prompt_context, m->texts->prompt_allocate, " run: decoder prompt compute");
  transcribe_status st = new_compute_context(s, kDecoderContextBytes, steps.get());
  if (st != TRANSCRIBE_OK) return st;
  // When dumping, the graph is built without its own argmax so that the logits can be written out,
  // and the token is then picked on the host. Otherwise only the winning id has to come back from
  // the back end.
  const bool host_argmax = dump_enabled();
  DecoderGraph dg = build_decoder_graph_kv(s->compute_ctx.get(), m->net, s->kv, W, 0, t_enc, !host_argmax, s->dec_flash);
  if (dg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s run: build_decoder_graph_kv (prompt) failed", m->label);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = allocate_graph(s, dg.graph, steps.get())) != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(dg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  std::vector<int32_t> pos(static_cast<size_t>(W));
  for (int32_t i = 0; i < W; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(dg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (dg.causal_mask != nullptr) {
    // Row i is the position that looks and column k the one looked at. For W = 3 the rows are (0,
    // -1e9, -1e9), (0, 0, -1e9) and (0, 0, 0), so no prompt token sees a later one. The value is
    // added to the attention scores, where -1e9 leaves practically no weight after the softmax.
    std::vector<float> mask(static_cast<size_t>(W) * W);
    for (int32_t i = 0; i < W; ++i) {
      for (int32_t k = 0; k < W; ++k) mask[static_cast<size_t>(i) * W + k] = k <= i ? 0.0f : -1e9f;
    }
    set_f32(dg.causal_mask, mask);
  }
  int64_t unused_us = 0;
  if ((st = compute_graph(s, dg.graph, steps.get(), &unused_us)) != TRANSCRIBE_OK) return st;
  dump_decoder(dg);
  // The prompt now fills positions 0 to W - 1, so the first generated token is fed at position W.
  s->kv.n_past = s->kv.n_past_prompt = W;
  if (!host_argmax) {
    ggml_backend_tensor_get(dg.argmax, first, 0, sizeof(int32_t));
    return TRANSCRIBE_OK;
  }
  dump_tensor(names::kDecLogits, dg.logits, "decoder.logits");
  const int64_t V = dg.logits->ne[0];
  std::vector<float> row(static_cast<size_t>(V));
  // The logits have one row per prompt position, and only the last one predicts the token after
  // the prompt, hence the offset of W - 1 rows. The prompt must therefore hold at least one token.
  ggml_backend_tensor_get(dg.logits, row.data(), static_cast<size_t>(W - 1) * dg.logits->nb[1],
                          row.size() * sizeof(float));
  // The first maximum: ties take the lowest id.
  *first = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
  return TRANSCRIBE_OK;
}

// One loop turn's outcome: keep going, or why it stopped.
enum class EncDecTurn { kGo, kEnded, kStopped };

// The end token is never stored, so it reaches neither the text nor the token count. Any other
// token is stored before the repetition check, which has to see it. A repetition stop sets both
// flags, and decode_utterance tests repetition_stopped first so that it isn't reported as plain
// truncation.
EncDecTurn take_token(EncDecSession* s, const EncDecModel* m, int32_t next, std::vector<int32_t>* tokens,
                const std::string& run_label) {
  if (next == m->eos_id) return EncDecTurn::kEnded;
  tokens->push_back(next);
  if (stop_on_repetition(*tokens, run_label.c_str(), TRANSCRIBE_LOG_WARN)) {
    s->truncated = s->repetition_stopped = true;
    return EncDecTurn::kStopped;
  }
  return EncDecTurn::kGo;
}

// CPU: a small graph per token with the exact cache length.
transcribe_status decode_per_token(EncDecSession* s, const EncDecModel* m, int32_t W, int32_t n_ctx, int32_t budget,
                                   int32_t t_enc, std::vector<int32_t>* tokens, bool* ended) {
  const DecodeLoop decode_loop;
  const std::string run_label = std::string(m->label) + " run";
  // Reserve the scheduler once for the largest step; a failure here shows again below.
  if (new_compute_context(s, kDecoderContextBytes, {}) == TRANSCRIBE_OK) {
    // One new token after n_ctx - 1 cached ones is the longest step the cache allows, so the
    // scheduler meets its largest graph first and needn't grow as the cache fills. The status is
    // dropped because the loop below builds and allocates again under named steps.
    DecoderGraph big = build_decoder_graph_kv(s->compute_ctx.get(), m->net, s->kv, 1, n_ctx - 1, t_enc, true, s->dec_flash);
    if (big.graph != nullptr) (void)allocate_graph(s, big.graph, {});
  }
  const EncDecSteps steps(m, " run: decoder step ggml_init", " run: step graph allocation failed — out of memory.",
                    " run: decoder step compute");
  // `i` is the number of tokens the run has produced once this turn is over; it starts at 2
  // because the prompt pass gave the first. The token fed in is the last one stored, and its
  // position is W + i - 2: with W = 9 the first turn writes position 9 and the next position 10. A
  // budget of 512 ends the loop after i = 512.
  for (int32_t i = 2;; ++i) {
    if (encdec_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t n_past = W + i - 2;
    // Position n_ctx would lie outside the cache. Ending here isn't an error: *ended stays false,
    // and decode_utterance reports the output as truncated.
    if (n_past >= n_ctx) {
      if (m->texts->cache_full != nullptr) transcribe_log(TRANSCRIBE_LOG_WARN, m->texts->cache_full, m->label, n_past);
      return TRANSCRIBE_OK;
    }
    transcribe_status st = new_compute_context(s, kDecoderContextBytes, steps.get());
    if (st != TRANSCRIBE_OK) return st;
    DecoderGraph dg = build_decoder_graph_kv(s->compute_ctx.get(), m->net, s->kv, 1, n_past, t_enc, true, s->dec_flash);
    if (dg.graph == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s run: decoder step graph build failed", m->label);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if ((st = allocate_graph(s, dg.graph, steps.get())) != TRANSCRIBE_OK) return st;
    const int32_t token = tokens->back();
    ggml_backend_tensor_set(dg.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(dg.pos_ids, &n_past, 0, sizeof n_past);
    int64_t unused_us = 0;
    if ((st = compute_graph(s, dg.graph, steps.get(), &unused_us)) != TRANSCRIBE_OK) return st;
    // Advanced only after a successful computation, so n_past never counts a position whose keys
    // and values were not written.
    s->kv.n_past = n_past + 1;
    // Steps are numbered from 1; the logits of the prompt pass are dumped separately in
    // decode_prompt.
    dump_step_logits(dg.logits_raw, i - 1);
    int32_t next = 0;
    ggml_backend_tensor_get(dg.argmax, &next, 0, sizeof next);
    const EncDecTurn turn = take_token(s, m, next, tokens, run_label);
    // Keeps a finished transcript apart from one cut off by the budget. An end token that arrives
    // on the last permitted turn still counts as a proper end, because this is set before the
    // budget is looked at.
    if (turn == EncDecTurn::kEnded) *ended = true;
    if (turn != EncDecTurn::kGo || i >= budget) return TRANSCRIBE_OK;
  }
}

// Accelerators: one fixed-window step graph, re-run with new inputs per token.
transcribe_status decode_on_window(EncDecSession* s, const EncDecModel* m, int32_t W, int32_t n_ctx, int32_t budget,
                                   int32_t t_enc, std::vector<int32_t>* tokens, bool* ended) {
  const DecodeLoop decode_loop;
  const std::string run_label = std::string(m->label) + " run";
  // The window has to cover the prompt and the whole budget from the start, because the graph is
  // built and allocated once and its shape can't change between tokens.
  const int32_t n_kv = encdec_step_window(W + budget, n_ctx);
  const EncDecSteps steps(m, m->texts->window_context, " run: step graph allocation failed — out of memory.",
                          " run: decoder step compute");
  transcribe_status st = new_compute_context(s, kStepContextBytes, steps.get());
  if (st != TRANSCRIBE_OK) return st;
  StepGraph sg = build_step_graph(s->compute_ctx.get(), m->net, s->kv, n_kv, t_enc, s->dec_flash);
  if (sg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s run: build_step_graph failed", m->label);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = allocate_graph(s, sg.graph, steps.get())) != TRANSCRIBE_OK) return st;
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY), visible = ggml_fp32_to_fp16(0.0f);
  // One entry per cache slot. The prompt's slots are opened here, and each turn opens slot j
  // before computing, since a token also attends to itself. With W = 3 and n_kv = 8, slots 0 to 3
  // are visible in the first turn. The rest stay at minus infinity, which hides slots not yet
  // written and leftovers of an earlier run.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), hidden);
  for (int32_t p = 0; p < W && p < n_kv; ++p) mask[static_cast<size_t>(p)] = visible;
  int32_t j = W;
  for (int32_t k = 2;; ++k, ++j) {
    if (encdec_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    // Slot j must exist both in the mask and in the window the graph was built for. Leaving here
    // keeps *ended false, so the caller treats the output as truncated.
    if (j >= std::max(n_kv, W)) {
      if (m->texts->window_full != nullptr) transcribe_log(TRANSCRIBE_LOG_WARN, m->texts->window_full, m->label, n_kv, j);
      return TRANSCRIBE_OK;
    }
    const int32_t token = tokens->back();
    // The same number is sent twice in different widths: as a 64-bit index of the cache slot to
    // write and as a 32-bit position id.
    const int64_t row = j;
    ggml_backend_tensor_set(sg.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(sg.pos_ids, &j, 0, sizeof j);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    mask[static_cast<size_t>(j)] = visible;
    ggml_backend_tensor_set(sg.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    int64_t unused_us = 0;
    if ((st = compute_graph(s, sg.graph, steps.get(), &unused_us)) != TRANSCRIBE_OK) return st;
    s->kv.n_past = j + 1;
    int32_t next = 0;
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    const EncDecTurn turn = take_token(s, m, next, tokens, run_label);
    if (turn == EncDecTurn::kEnded) *ended = true;
    if (turn != EncDecTurn::kGo || k >= budget) return TRANSCRIBE_OK;
  }
}

// The text of generated ids: special tokens dropped unless kept, one leading space removed.
std::string result_text(const EncDecModel* m, const transcribe_run_params* params, const std::vector<int32_t>& ids) {
  std::vector<int32_t> kept;
  for (int32_t id : ids) {
    // Special tokens are dropped only when the model asks for filtering and the caller hasn't set
    // keep_special_tags.
    if (!m->filter_special || params->keep_special_tags || !m->vocab.is_special(id)) kept.push_back(id);
  }
  std::string text = m->vocab.decode(kept.data(), static_cast<int64_t>(kept.size()));
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

// Called at the end of a run and also after a step failure, so that the tokens decoded so far can
// be read. With no tokens it records the time and leaves has_result untouched. The raw text keeps
// special tokens, while `text` passes through result_text; the whole text becomes a single segment
// without timestamps.
void finish_result(EncDecSession* s, const EncDecModel* m, const transcribe_run_params* params,
                   const std::vector<int32_t>& prompt, const std::vector<int32_t>& tokens, int64_t decode_start) {
  s->decode_us = now_us() - decode_start;
  if (tokens.empty()) return;
  std::vector<int32_t> all = m->raw_text_with_prompt ? prompt : std::vector<int32_t>{};
  all.insert(all.end(), tokens.begin(), tokens.end());
  s->raw_text = m->vocab.decode(all.data(), static_cast<int64_t>(all.size()));
  s->text = result_text(m, params, tokens);
  SegmentResult seg;
  seg.text = s->text;
  s->segments.push_back(std::move(seg));
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
}

// One slot of a batch. `valid` is set once the features are computed and cleared again if encoding
// fails. `status` keeps its initial invalid-argument value for a slot that fails at either stage,
// and that is what the caller gets for it.
struct EncDecUtterance {
  bool valid = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> features;
  int32_t frames = 0;
  std::vector<float> enc_out;  // T_enc x d_dec
  int32_t t_enc = 0;
};

// Encodes one utterance of a batch and copies the output to host memory, because the next
// utterance takes over the session's compute context. The features come from the slot, not from
// the session. The caller passes one `encode_us` for the whole batch and later splits it between
// the decoded utterances.
transcribe_status encode_one_to_host(EncDecSession* s, const EncDecModel* m, EncDecUtterance* u, int64_t* encode_us) {
  if (u->frames < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const EncDecSteps steps(m, m->texts->encode_one_context,
                          " encode_one_to_host: encoder graph allocation failed — out of memory.", nullptr);
  transcribe_status st = new_compute_context(s, kEncoderContextBytes, steps.get());
  if (st != TRANSCRIBE_OK) return st;
  EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->net, u->frames, s->kv_type, m->backend_name.c_str());
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, steps.get())) != TRANSCRIBE_OK) return st;
  set_f32(eg.mel_in, u->features);
  std::vector<float> table;
  upload_positions(eg.pos_emb_in, m->net.encoder.d_model, &table);
  if ((st = compute_graph(s, eg.graph, steps.get(), encode_us)) != TRANSCRIBE_OK) return st;
  const int32_t D = static_cast<int32_t>(eg.out->ne[0]), T = static_cast<int32_t>(eg.out->ne[1]);
  if (D < 1 || T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  u->enc_out.resize(static_cast<size_t>(D) * T);
  ggml_backend_tensor_get(eg.out, u->enc_out.data(), 0, u->enc_out.size() * sizeof(float));
  u->t_enc = T;
  return TRANSCRIBE_OK;
}

// The encoder's positions are made for every input length, so an utterance past the frames the
// model's were made for (pos_emb_max_len) is transcribed, with a warning; `utterance` ≥ 0 names
// the utterance of a batch.
void warn_past_trained_positions(const EncDecModel* m, int32_t frames, int32_t utterance) {
  // Checked before the label is put together, which every run within the positions would pay for.
  if (m->pos_emb_max_len < 1 || frames <= m->pos_emb_max_len) return;
  const int64_t max_ms = m->capabilities.max_audio_ms;
  // Scales the model's longest audio by the share of positions used: with 400000 ms for 5000
  // positions, 6000 frames come to 480 seconds.
  const double seconds = static_cast<double>(max_ms) / 1000.0 * frames / m->pos_emb_max_len;
  char label[128];
  if (utterance < 0) {
    std::snprintf(label, sizeof label, "%s run", m->label);
  } else {
    std::snprintf(label, sizeof label, "%s run_batch: utterance %d", m->label, utterance);
  }
  warn_past_positions(label, frames, m->pos_emb_max_len, seconds, max_ms);
}

}  // namespace

transcribe_status new_session(const transcribe_model* model, const transcribe_arch_ops* ops,
                              const transcribe_session_params* params, transcribe_session** out) {
  // Comparing the tables is what makes the cast below valid: only a model that carries this
  // family's `ops` is known to be an EncDecModel.
  if (model == nullptr || ops == nullptr || model->ops != ops) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = static_cast<const EncDecModel*>(model);
  // Owns the session until the release at the end, so an early return frees it.
  std::unique_ptr<EncDecSession> s;
  if (transcribe_status st = new_family_session<EncDecModel>(model, *ops, params, m->label, &s); st != TRANSCRIBE_OK) {
    return st;
  }
  s->n_ctx = s->context_limit;
  // Flash attention in the encoder is off by default on Metal and on elsewhere. The environment is
  // applied after both defaults, because it receives them by pointer and may change them.
  s->enc_flash = m->selection.primary_kind != kKindMetal;
  s->dec_flash = true;
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  *out = s.release();
  return TRANSCRIBE_OK;
}

transcribe_status finish_encoder_weights(EncDecModel* m) {
  // Passed by pointer so that the layers can take up the folded tensors, whose context and buffer
  // the model owns through bn_ctx and bn_buffer. The weights must be loaded and at least one back
  // end selected before this, since back() on an empty list is undefined.
  std::vector<parakeet::ParakeetLayerWeights>& blocks = m->net.encoder_weights.layers;
  // The last back end of the scheduling order (the CPU) holds the folded pairs.
  transcribe_status st = parakeet::fold_layer_batch_norms(&blocks, m->net.encoder.d_model, m->selection.backends.back(),
                                                          m->label, &m->bn_ctx, &m->bn_buffer);
  // The F16 pointwise weights stay as they are: linear() widens them inside the graph for long
  // inputs, so an F32 copy of them (a second copy of a quarter of the encoder) buys nothing.
  return st;
}

// With 1024 positions, a request for 448 gives 448, while 0, a negative number or 2000 gives 1024.
// A request that is too large is thus capped without a message.
int32_t decoder_context(const EncDecSession& s, const EncDecModel& m) {
  const int32_t P = m.net.max_positions;
  return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

// Turns encoder frames into seconds and then into tokens. At 80 ms per frame, 1000 frames are 80
// seconds and allow 960 tokens; 375 frames are 30 seconds and give 360, which is raised to 512. If
// the model states no frame duration, the frame count itself serves as the token count.
int32_t generation_budget(const EncDecModel& m, int32_t t_enc, int32_t room) {
  const double ms = m.context_budget.audio_ms_per_token;
  int64_t b = t_enc;
  if (ms > 0) {
    // Twelve tokens per second of audio.
    const double tokens = static_cast<double>(t_enc) * ms / 1000.0 * 12.0;
    // Limited while still a double, because converting an out-of-range double to an integer is
    // undefined; it also makes the final cast to 32 bits fit.
    b = tokens >= 2147483647.0 ? 2147483647 : static_cast<int64_t>(tokens);
  }
  b = std::max<int64_t>(b, kMinGenerationBudget);
  // The room is applied after the minimum, so 512 tokens are never promised to a context with less
  // space: a room of 440 gives 440. A negative room gives 0.
  return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(b, room)));
}

transcribe_status prompt_does_not_fit(const EncDecModel& m, int32_t w, int32_t n_ctx, bool has_prefix) {
  transcribe_log(TRANSCRIBE_LOG_ERROR,
                 "%s run: a %d-token decoder prompt does not fit the %d-token decoder context; %sraise "
                 "transcribe_session_params.n_ctx",
                 m.label, w, n_ctx, has_prefix ? "shorten the transcript prefix or " : "");
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

// Leaves the features and encoder output in the session, where decode_utterance expects them, so
// the two must be called in this order for each utterance. The output width must equal d_dec,
// because the decoder side recovers the frame count by dividing the size of enc_out by it.
transcribe_status encode_utterance(EncDecSession* s, const EncDecModel* m, const float* samples, int32_t n_samples) {
  const int64_t t0 = now_us();
  int32_t n_mels = 0, n_frames = 0;
  transcribe_status st = m->mel->compute(samples, static_cast<size_t>(n_samples), s->features, n_mels, n_frames, 0, 0);
  if (st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s run: MelFrontend::compute failed (%s)", m->label,
                   transcribe_status_string(st));
    return st;
  }
  s->mel_us = now_us() - t0;
  // Positions are made for every length: past the ones the model was made for it only warns.
  warn_past_trained_positions(m, encoder_frames_for(n_frames, m->net.encoder.subsampling_factor), -1);
  const EncDecSteps steps(m, m->texts->encoder_context, " run: encoder graph allocation failed — out of memory.",
                          m->texts->encoder_compute);
  if ((st = new_compute_context(s, kEncoderContextBytes, steps.get())) != TRANSCRIBE_OK) return st;
  EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->net, n_frames, s->kv_type, m->backend_name.c_str());
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, steps.get())) != TRANSCRIBE_OK) return st;
  set_f32(eg.mel_in, s->features);
  dump_tensor("enc.mel.in", eg.mel_in, "encoder.mel");
  upload_positions(eg.pos_emb_in, m->net.encoder.d_model, &s->pos_table);
  // Cleared before the computation so that a failed run doesn't show the time of an earlier one.
  s->encode_us = 0;
  if ((st = compute_graph(s, eg.graph, steps.get(), &s->encode_us)) != TRANSCRIBE_OK) return st;
  for (const EncoderDump& d : eg.dumps) dump_tensor(d.name.c_str(), d.tensor, d.stage.c_str());
  s->encoder_out = eg.out;
  const int32_t D = static_cast<int32_t>(eg.out->ne[0]), T = static_cast<int32_t>(eg.out->ne[1]);
  // An empty output would give the cross cache no frames to attend to, so it is refused before
  // anything is copied.
  if (D < 1 || T < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s run: encoder output has degenerate shape [%d, %d]", m->label, D, T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s->enc_out.resize(static_cast<size_t>(D) * T);
  ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status decode_utterance(EncDecSession* s, const EncDecModel* m, const transcribe_run_params* params,
                                   const std::vector<int32_t>& prompt) {
  const int32_t W = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx = decoder_context(*s, *m);
  // A prompt that exactly fills the context is accepted. The prompt pass still yields one token,
  // and unless that is the end token the run finishes as truncated.
  if (W > n_ctx) return prompt_does_not_fit(*m, W, n_ctx, params->prefix != nullptr && *params->prefix != '\0');
  // The frame count isn't stored separately: 6000 floats with a d_dec of 16 are 375 frames.
  const int32_t t_enc = static_cast<int32_t>(s->enc_out.size() / static_cast<size_t>(m->net.d_dec));
  const int64_t decode_start = now_us();
  transcribe_status st = fill_cross_cache(s, m, n_ctx, t_enc);
  if (st != TRANSCRIBE_OK) return st;
  int32_t first = -1;
  if ((st = decode_prompt(s, m, prompt, t_enc, &first)) != TRANSCRIBE_OK) return st;
  // finish_result appends its segment to the session's list, so the previous result has to be
  // cleared first. This happens only once the prompt pass has succeeded.
  s->reset_result();

  const int32_t budget = generation_budget(*m, t_enc, n_ctx - W);
  std::vector<int32_t> tokens;
  bool ended = first == m->eos_id;
  if (!ended) tokens.push_back(first);
  // Both loops start from a token already stored and aim for a second, so they need room and
  // budget for at least two. With n_ctx = 32, a 30-token prompt leaves room 2 and runs one step,
  // while a 31-token prompt leaves only the token of the prompt pass.
  if (!ended && n_ctx - W >= 2 && budget >= 2) {
    // Dumping forces the per-token path, the only one of the two that writes the logits of each
    // step.
    st = use_step_graphs(*m) && !dump_enabled() ? decode_on_window(s, m, W, n_ctx, budget, t_enc, &tokens, &ended)
                                                : decode_per_token(s, m, W, n_ctx, budget, t_enc, &tokens, &ended);
    if (st != TRANSCRIBE_OK) {
      // What was decoded before the failure stays readable.
      finish_result(s, m, params, prompt, tokens, decode_start);
      return st;
    }
  }
  // Neither the end token nor a repetition stopped the run, so the budget or the context did. The
  // warning is logged before the trim, so its count may include tokens that the trim then removes.
  if (!ended && !s->repetition_stopped) {
    s->truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARN, m->texts->truncated, m->label, static_cast<int>(tokens.size()), n_ctx);
    trim_repetition_at_budget(tokens, (std::string(m->label) + " run").c_str(), TRANSCRIBE_LOG_WARN);
  }
  finish_result(s, m, params, prompt, tokens, decode_start);
  if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params) {
  // Goes through the family's own entry point, so each utterance gets the same prompt building and
  // checks as a single run.
  const auto run = session->model->ops->run;
  return run_utterances_serial(session, samples, n_samples, n_utterances,
                               [&](const float* one, int32_t n) { return run(session, one, n, params); });
}

bool takes_batched_path(const EncDecSession* s, const EncDecModel* m, int32_t n) {
  return n != 1 && use_step_graphs(*m) && s->dec_flash && !dump_enabled();
}

// A primary back end of unknown kind, the CPU and kKindAccel all use the per-token graphs; any
// other kind uses the fixed window. The test switch is looked at first and overrides the kind.
bool use_step_graphs(const EncDecModel& m) {
  if (g_step_graphs_for_testing.load(std::memory_order_relaxed)) return true;
  const int32_t kind = m.selection.primary_kind;
  return kind != kKindUnknown && kind != kKindCpu && kind != kKindAccel;
}

namespace internal {
void set_step_graphs_for_testing(bool on) { g_step_graphs_for_testing.store(on, std::memory_order_relaxed); }
}  // namespace internal

transcribe_status run_batch_with_prompt(EncDecSession* s, const EncDecModel* m, const float* const* samples,
                                        const int32_t* n_samples, int32_t n, const transcribe_run_params* params,
                                        const std::vector<int32_t>& prompt) {
  dump_init();
  const int32_t W = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx = decoder_context(*s, *m);
  // The serial runs report the prompt that does not fit, one utterance at a time.
  if (W > n_ctx) return run_batch_serial(s, samples, n_samples, n, params);

  std::vector<EncDecUtterance> utts(static_cast<size_t>(n));
  const int64_t t0 = now_us();
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_thread_count(8);
  // The workers need no lock, because each writes only its own preallocated slot; the features go
  // there and not into the session's shared buffer. Null, empty or failing input just leaves the
  // slot invalid, and the callback returns true regardless so that the others carry on.
  run_parallel(n, threads, [&](int32_t i) {
    EncDecUtterance& u = utts[static_cast<size_t>(i)];
    int32_t bins = 0, frames = 0;
    if (samples[i] != nullptr && n_samples[i] > 0 &&
        m->mel->compute(samples[i], static_cast<size_t>(n_samples[i]), u.features, bins, frames, 1, 0) ==
            TRANSCRIBE_OK &&
        frames > 0) {
      u.frames = frames;
      u.valid = true;
    }
    return true;
  });
  const int64_t mel_us = now_us() - t0;

  int64_t encode_us = 0;
  int32_t t_max = 0;
  // Encoding runs one utterance at a time because all of them use the session's single compute
  // context and scheduler. A failure costs only that utterance, whose slot stays in place so that
  // indices still match the caller's. t_max ends as the longest output, the length to which all
  // are padded.
  for (int32_t i = 0; i < n; ++i) {
    if (encdec_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    EncDecUtterance& u = utts[static_cast<size_t>(i)];
    if (!u.valid) continue;
    warn_past_trained_positions(m, encoder_frames_for(u.frames, m->net.encoder.subsampling_factor), i);
    if (encode_one_to_host(s, m, &u, &encode_us) != TRANSCRIBE_OK || u.t_enc < 1) {
      u.valid = false;
      continue;
    }
    t_max = std::max(t_max, u.t_enc);
  }
  // Nothing could be encoded, so each utterance reports its own status, in input order, and the
  // batch call itself succeeds.
  if (t_max < 1) {
    for (const EncDecUtterance& u : utts) {
      UtteranceResult r;
      r.status = u.status;
      s->utterances.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  // One budget serves the whole batch, taken from the longest utterance so that no shorter one
  // gets less than its own length would allow.
  const int32_t budget = generation_budget(*m, t_max, n_ctx - W);
  const int32_t kv_cap = encdec_step_window(W + budget, n_ctx);
  // Here the cache's n_ctx holds the window size kv_cap, not the session's decoder context. The
  // batch count must match as well, since each utterance has its own part of the buffer.
  if (!s->kv.empty() && s->kv.batch == n && s->kv.n_cross == t_max && s->kv.n_ctx == kv_cap) {
    ggml_backend_buffer_clear(s->kv.buffer.get(), 0);
    s->kv.n_past = s->kv.n_past_prompt = 0;
    s->kv.cross_filled = false;
  } else {
    s->kv.reset();
    if (!kv_cache_init(&s->kv, m->net, m->backend, kv_cap, t_max, cache_type_for_session(s->kv_type), n)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, m->texts->batch_cache_failed, m->label, kv_cap, t_max, m->net.d_dec,
                     m->net.n_layers, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }

  const int64_t decode_start = now_us();
  const EncDecSteps cross_steps(m, m->texts->batch_cross_context, m->texts->batch_cross_allocate, nullptr);
  transcribe_status st = new_compute_context(s, kBatchCrossContextBytes, cross_steps.get());
  if (st != TRANSCRIBE_OK) return st;
  CrossKvGraph cg = build_batched_cross_kv_graph(s->compute_ctx.get(), m->net, s->kv, t_max, n);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, cg.graph, cross_steps.get())) != TRANSCRIBE_OK) return st;
  const int32_t D = m->net.d_dec;
  // Each utterance occupies D * t_max floats: with D = 16 and t_max = 100, slot 2 starts at float
  // 3200. Shorter outputs are padded with zeros at the end, and the slots of invalid utterances
  // stay zero throughout.
  std::vector<float> host(static_cast<size_t>(D) * t_max * n, 0.0f);
  for (int32_t b = 0; b < n; ++b) {
    const EncDecUtterance& u = utts[static_cast<size_t>(b)];
    if (u.valid) std::copy(u.enc_out.begin(), u.enc_out.end(), host.begin() + static_cast<ptrdiff_t>(b) * D * t_max);
  }
  set_f32(cg.encoder_out, host);
  int64_t unused_us = 0;
  if ((st = compute_graph(s, cg.graph, cross_steps.get(), &unused_us)) != TRANSCRIBE_OK) return st;
  s->kv.cross_filled = true;

  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY), visible = ggml_fp32_to_fp16(0.0f);
  // One row of t_max entries per utterance, which hides the padding: for t_max = 5 and an output
  // of 3 frames, the first three entries are 0 and the last two minus infinity. A row with nothing
  // visible would turn the softmax into NaN.
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(t_max) * n, hidden);
  std::vector<uint8_t> active(static_cast<size_t>(n), 0);
  for (int32_t b = 0; b < n; ++b) {
    const EncDecUtterance& u = utts[static_cast<size_t>(b)];
    active[static_cast<size_t>(b)] = u.valid ? 1 : 0;
    // An utterance that is not decoded still sees one frame, so its rows stay finite.
    const int32_t open = u.valid ? std::min(t_max, u.t_enc) : 1;
    std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(b) * t_max, open, visible);
  }
  int32_t window = kInitialBatchWindow;
  if (kv_cap < kInitialBatchWindow) {
    // For a cache smaller than the usual first window, this finds the largest power of two that
    // fits: a kv_cap of 48 gives 32. batched_decode receives both this starting size and kv_cap as
    // the upper limit.
    window = 1;
    while (window * 2 <= kv_cap) window *= 2;
  }
  const EncDecSteps step_steps(m, " run_batch: step context allocation failed — out of memory.",
                         " run_batch: step graph allocation failed — out of memory.", nullptr);
  // batched_decode calls this for a step graph of the window size it asks for. Each call makes a
  // new compute context and thus new input tensors, which is why the cross mask is uploaded again
  // every time. The lambda captures this function's locals by reference, so it must not be used
  // after the function returns.
  const EncDecStepFn step = [&](int32_t n_kv, EncDecStepIO& io) -> transcribe_status {
    transcribe_status sst = new_compute_context(s, kBatchStepContextBytes, step_steps.get());
    if (sst != TRANSCRIBE_OK) return sst;
    StepGraph sg = build_batched_step_graph(s->compute_ctx.get(), m->net, s->kv, n_kv, t_max, n, s->dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (allocate_graph(s, sg.graph, {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(sg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io = sg.io();
    return TRANSCRIBE_OK;
  };
  std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(n));
  std::vector<uint8_t> reasons;
  // `active` keeps invalid utterances out of the decoding while their slots stay in the batch.
  // `outputs` and `reasons` are read back by the same slot number below.
  st = batched_decode(s, s->sched.get(), step, prompt, window, budget, kv_cap, m->eos_id, n, active.data(), outputs,
                      nullptr, &reasons);
  if (st != TRANSCRIBE_OK) return st;
  const int64_t decode_us = now_us() - decode_start;

  int32_t decoded = 0;
  for (const EncDecUtterance& u : utts) decoded += u.valid ? 1 : 0;
  // The stages were timed for the whole batch, so each decoded utterance is given an equal part:
  // 900 ms over three utterances is 300 ms each, with any remainder dropped. The lower limit of 1
  // rules out a division by zero.
  const int32_t share = std::max(decoded, 1);
  for (int32_t b = 0; b < n; ++b) {
    const EncDecUtterance& u = utts[static_cast<size_t>(b)];
    UtteranceResult r;
    r.status = u.status;
    if (u.valid) {
      const std::vector<int32_t>& toks = outputs[static_cast<size_t>(b)];
      r.text = result_text(m, params, toks);
      r.raw_text = m->vocab.decode(toks.data(), static_cast<int64_t>(toks.size()));
      SegmentResult seg;
      seg.text = r.text;
      r.segments.push_back(std::move(seg));
      r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
      r.has_result = true;
      const uint8_t reason = reasons[static_cast<size_t>(b)];
      // A budget or repetition stop is reported in the utterance's own status, and its text is
      // still delivered. Either one also marks the session as truncated, while the batch call
      // returns success.
      r.status = reason == kStopBudget       ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                 : reason == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                                             : TRANSCRIBE_OK;
      if (r.status != TRANSCRIBE_OK) s->truncated = true;
      r.mel_us = mel_us / share;
      r.encode_us = encode_us / share;
      r.decode_us = decode_us / share;
    }
    s->utterances.push_back(std::move(r));
  }
  // The times are kept in microseconds and divided by 1000 for the log. They are totals for the
  // batch, not the shares given to the utterances.
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   m->label, n, t_max, kv_cap, W, mel_us / 1000.0, encode_us / 1000.0, n, decode_us / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
