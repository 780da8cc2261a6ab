// The canary runs of one utterance: features, encoder, the prompt of special tokens, and greedy
// decoding over the key/value cache.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/models/canary/model.h"
#include "engine/models/canary/names.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::canary {
namespace {

constexpr size_t kEncoderContextBytes = size_t{8} << 20;
constexpr size_t kDecoderContextBytes = size_t{4} << 20;
constexpr size_t kStepContextBytes = size_t{8} << 20;
// The piece a "canary2" prompt opens with when one vocabulary serves every language, and its
// emotion slot.
constexpr char kWordBoundaryPiece[] = "\xE2\x96\x81";
constexpr char kEmotionPiece[] = "<|emo:undefined|>";
// The smallest step window of the fixed-window loop.
constexpr int32_t kMinStepWindow = 1024;

std::atomic<bool> g_step_graphs_for_testing{false};

constexpr ComputeSteps kEncoderSteps{.new_context = "canary run: compute context allocation failed — out of memory.",
                                     .new_scheduler = "canary run: ggml_backend_sched_new",
                                     .allocate = "canary run: encoder graph allocation failed — out of memory.",
                                     .compute = "canary run: encoder compute"};
constexpr ComputeSteps kCrossSteps{
    .new_context = "canary run: cross-KV compute context allocation failed — out of memory.",
    .new_scheduler = "canary run: ggml_backend_sched_new",
    .allocate = "canary run: cross-KV graph allocation failed — out of memory.",
    .compute = "canary run: cross_kv compute"};
constexpr ComputeSteps kPromptSteps{
    .new_context = "canary run: decoder-prompt compute context allocation failed — out of memory.",
    .new_scheduler = "canary run: ggml_backend_sched_new",
    .allocate = "canary run: decoder-prompt graph allocation failed — out of memory.",
    .compute = "canary run: decoder prompt compute"};
constexpr ComputeSteps kTokenSteps{.new_context = "canary run: decoder step ggml_init",
                                   .new_scheduler = "canary run: ggml_backend_sched_new",
                                   .allocate = "canary run: step graph allocation failed — out of memory.",
                                   .compute = "canary run: decoder step compute"};
constexpr ComputeSteps kWindowSteps{.new_context = "canary run: step compute context allocation failed — out of memory.",
                                    .new_scheduler = "canary run: ggml_backend_sched_new",
                                    .allocate = "canary run: step graph allocation failed — out of memory.",
                                    .compute = "canary run: decoder step compute"};

bool aborted(transcribe_session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

transcribe_status prompt_does_not_fit(int32_t w, int32_t n_ctx) {
  transcribe_log(TRANSCRIBE_LOG_ERROR,
                 "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                 "transcript prefix or raise transcribe_session_params.n_ctx",
                 w, n_ctx);
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

int32_t canary2_prompt_length(const CanaryHparams& hp, size_t prefix_tokens) {
  return 9 + (hp.single_sp ? 1 : 0) + static_cast<int32_t>(prefix_tokens);
}

// Features, encoder and the host copy of its output.
transcribe_status encode(CanarySession* s, const CanaryModel* m, const float* samples, int32_t n_samples) {
  const CanaryHparams& hp = m->hparams;
  int64_t t0 = now_us();
  int32_t n_mels = 0, n_frames = 0;
  transcribe_status st = m->mel->compute(samples, static_cast<size_t>(n_samples), s->features, n_mels, n_frames, 0, 0);
  if (st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  s->mel_us = now_us() - t0;
  const int32_t frames = encoder_frames_for(n_frames, hp.subsampling_factor);
  if (hp.pos_emb_max_len >= 1 && frames > hp.pos_emb_max_len) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "canary run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
                   "See transcribe_capabilities.max_audio_ms.",
                   frames, hp.pos_emb_max_len, static_cast<double>(m->capabilities.max_audio_ms) / 1000.0);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  if ((st = new_compute_context(s, kEncoderContextBytes, kEncoderSteps)) != TRANSCRIBE_OK) return st;
  EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->net, n_frames, s->kv_type, m->backend_name.c_str());
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, kEncoderSteps)) != TRANSCRIBE_OK) return st;
  set_f32(eg.mel_in, s->features);
  dump_tensor("enc.mel.in", eg.mel_in, "encoder.mel");
  if (eg.pos_emb_in != nullptr) {
    const int32_t t = static_cast<int32_t>((eg.pos_emb_in->ne[1] + 1) / 2);
    fill_positional_table(&s->pos_table, t, hp.enc_d_model);
    set_f32(eg.pos_emb_in, s->pos_table);
  }
  s->encode_us = 0;
  if ((st = compute_graph(s, eg.graph, kEncoderSteps, &s->encode_us)) != TRANSCRIBE_OK) return st;
  dump_tensor(names::kEncNative, eg.native, "encoder.native_out");
  dump_tensor(names::kEncFinal, eg.out, "encoder.final");
  s->encoder_out = eg.out;
  const int32_t D = static_cast<int32_t>(eg.out->ne[0]), T = static_cast<int32_t>(eg.out->ne[1]);
  if (D < 1 || T < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: encoder output has degenerate shape [%d, %d]", D, T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s->enc_out.resize(static_cast<size_t>(D) * T);
  ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status fill_cross_cache(CanarySession* s, const CanaryModel* m, int32_t n_ctx, int32_t t_enc) {
  if (!s->kv.empty() && s->kv.n_cross == t_enc && s->kv.batch == 1 && s->kv.n_ctx == n_ctx) {
    s->kv.n_past = s->kv.n_past_prompt = 0;
    s->kv.cross_filled = false;
  } else {
    s->kv.reset();
    if (!kv_cache_init(&s->kv, m->net, m->backend, n_ctx, t_enc, cache_type_for_session(s->kv_type))) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                     "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                     n_ctx, t_enc, m->hparams.dec_d_model, m->hparams.dec_n_layers);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  transcribe_status st = new_compute_context(s, kDecoderContextBytes, kCrossSteps);
  if (st != TRANSCRIBE_OK) return st;
  CrossKvGraph cg = build_cross_kv_graph(s->compute_ctx.get(), m->net, s->kv, t_enc);
  if (cg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: build_cross_kv_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = allocate_graph(s, cg.graph, kCrossSteps)) != TRANSCRIBE_OK) return st;
  set_f32(cg.encoder_out, s->enc_out);
  int64_t unused_us = 0;
  if ((st = compute_graph(s, cg.graph, kCrossSteps, &unused_us)) != TRANSCRIBE_OK) return st;
  s->kv.cross_filled = true;
  return TRANSCRIBE_OK;
}

void dump_decoder(const DecoderGraph& dg) {
  if (!dump_enabled()) return;
  for (ggml_tensor* t : dg.dumps) {
    const char* name = ggml_get_name(t);
    int layer = 0;
    char part[32] = {0};
    char sidecar[64];
    if (std::sscanf(name, "dec.layer.%d.%31[a-z_]", &layer, part) == 2) {
      std::snprintf(sidecar, sizeof sidecar, "decoder.layer%d.%s", layer, part);
      dump_tensor(sidecar, t, name);
    }
  }
}

// The prompt pass: writes the prompt's keys and values and returns the first generated token.
transcribe_status decode_prompt(CanarySession* s, const CanaryModel* m, const std::vector<int32_t>& prompt,
                                int32_t t_enc, int32_t* first) {
  const int32_t W = static_cast<int32_t>(prompt.size());
  transcribe_status st = new_compute_context(s, kDecoderContextBytes, kPromptSteps);
  if (st != TRANSCRIBE_OK) return st;
  const bool host_argmax = dump_enabled();
  DecoderGraph dg = build_decoder_graph_kv(s->compute_ctx.get(), m->net, s->kv, W, 0, t_enc, !host_argmax, s->dec_flash);
  if (dg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: build_decoder_graph_kv (prompt) failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = allocate_graph(s, dg.graph, kPromptSteps)) != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(dg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  std::vector<int32_t> pos(static_cast<size_t>(W));
  for (int32_t i = 0; i < W; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(dg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (dg.causal_mask != nullptr) {
    std::vector<float> mask(static_cast<size_t>(W) * W);
    for (int32_t i = 0; i < W; ++i) {
      for (int32_t k = 0; k < W; ++k) mask[static_cast<size_t>(i) * W + k] = k <= i ? 0.0f : -1e9f;
    }
    set_f32(dg.causal_mask, mask);
  }
  int64_t unused_us = 0;
  if ((st = compute_graph(s, dg.graph, kPromptSteps, &unused_us)) != TRANSCRIBE_OK) return st;
  dump_decoder(dg);
  s->kv.n_past = s->kv.n_past_prompt = W;
  if (!host_argmax) {
    ggml_backend_tensor_get(dg.argmax, first, 0, sizeof(int32_t));
    return TRANSCRIBE_OK;
  }
  dump_tensor(names::kDecLogits, dg.logits, "decoder.logits");
  const int64_t V = dg.logits->ne[0];
  std::vector<float> row(static_cast<size_t>(V));
  ggml_backend_tensor_get(dg.logits, row.data(), static_cast<size_t>(W - 1) * dg.logits->nb[1], row.size() * sizeof(float));
  // The first maximum: ties take the lowest id.
  *first = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
  return TRANSCRIBE_OK;
}

// One loop turn's outcome: keep going, or why it stopped.
enum class Turn { kGo, kEnded, kStopped };

Turn take_token(CanarySession* s, const CanaryModel* m, int32_t next, std::vector<int32_t>* tokens) {
  if (next == m->eos_id) return Turn::kEnded;
  tokens->push_back(next);
  if (stop_on_repetition(*tokens, "canary run", TRANSCRIBE_LOG_WARN)) {
    s->truncated = s->repetition_stopped = true;
    return Turn::kStopped;
  }
  return Turn::kGo;
}

// CPU: a small graph per token with the exact cache length.
transcribe_status decode_per_token(CanarySession* s, const CanaryModel* m, int32_t W, int32_t n_ctx, int32_t budget,
                                   int32_t t_enc, std::vector<int32_t>* tokens, bool* ended) {
  // Reserve the scheduler once for the largest step; a failure here shows again below.
  if (new_compute_context(s, kDecoderContextBytes, {}) == TRANSCRIBE_OK) {
    DecoderGraph big = build_decoder_graph_kv(s->compute_ctx.get(), m->net, s->kv, 1, n_ctx - 1, t_enc, true, s->dec_flash);
    if (big.graph != nullptr) (void)allocate_graph(s, big.graph, {});
  }
  for (int32_t i = 2;; ++i) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t n_past = W + i - 2;
    if (n_past >= n_ctx) {
      transcribe_log(TRANSCRIBE_LOG_WARN, "canary run: KV cache full at n_past=%d", n_past);
      return TRANSCRIBE_OK;
    }
    transcribe_status st = new_compute_context(s, kDecoderContextBytes, kTokenSteps);
    if (st != TRANSCRIBE_OK) return st;
    DecoderGraph dg = build_decoder_graph_kv(s->compute_ctx.get(), m->net, s->kv, 1, n_past, t_enc, true, s->dec_flash);
    if (dg.graph == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: decoder step graph build failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if ((st = allocate_graph(s, dg.graph, kTokenSteps)) != TRANSCRIBE_OK) return st;
    const int32_t token = tokens->back();
    ggml_backend_tensor_set(dg.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(dg.pos_ids, &n_past, 0, sizeof n_past);
    int64_t unused_us = 0;
    if ((st = compute_graph(s, dg.graph, kTokenSteps, &unused_us)) != TRANSCRIBE_OK) return st;
    s->kv.n_past = n_past + 1;
    int32_t next = 0;
    ggml_backend_tensor_get(dg.argmax, &next, 0, sizeof next);
    const Turn turn = take_token(s, m, next, tokens);
    if (turn == Turn::kEnded) *ended = true;
    if (turn != Turn::kGo || i >= budget) return TRANSCRIBE_OK;
  }
}

// Accelerators: one fixed-window step graph, re-run with new inputs per token.
transcribe_status decode_on_window(CanarySession* s, const CanaryModel* m, int32_t W, int32_t n_ctx, int32_t budget,
                                   int32_t t_enc, std::vector<int32_t>* tokens, bool* ended) {
  int32_t n_kv = kMinStepWindow;
  while (n_kv < W + budget) n_kv *= 2;
  n_kv = std::min(n_kv, n_ctx);
  transcribe_status st = new_compute_context(s, kStepContextBytes, kWindowSteps);
  if (st != TRANSCRIBE_OK) return st;
  StepGraph sg = build_step_graph(s->compute_ctx.get(), m->net, s->kv, n_kv, t_enc, s->dec_flash);
  if (sg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: build_step_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = allocate_graph(s, sg.graph, kWindowSteps)) != TRANSCRIBE_OK) return st;
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY), visible = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), hidden);
  for (int32_t p = 0; p < W && p < n_kv; ++p) mask[static_cast<size_t>(p)] = visible;
  int32_t j = W;
  for (int32_t k = 2;; ++k, ++j) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    if (j >= std::max(n_kv, W)) {
      transcribe_log(TRANSCRIBE_LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", n_kv, j);
      return TRANSCRIBE_OK;
    }
    const int32_t token = tokens->back();
    const int64_t row = j;
    ggml_backend_tensor_set(sg.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(sg.pos_ids, &j, 0, sizeof j);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    mask[static_cast<size_t>(j)] = visible;
    ggml_backend_tensor_set(sg.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    int64_t unused_us = 0;
    if ((st = compute_graph(s, sg.graph, kWindowSteps, &unused_us)) != TRANSCRIBE_OK) return st;
    s->kv.n_past = j + 1;
    int32_t next = 0;
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    const Turn turn = take_token(s, m, next, tokens);
    if (turn == Turn::kEnded) *ended = true;
    if (turn != Turn::kGo || k >= budget) return TRANSCRIBE_OK;
  }
}

void finish_result(CanarySession* s, const CanaryModel* m, const transcribe_run_params* params,
                   const std::vector<int32_t>& prompt, const std::vector<int32_t>& tokens, int64_t decode_start) {
  s->decode_us = now_us() - decode_start;
  if (tokens.empty()) return;
  std::vector<int32_t> kept;
  for (int32_t id : tokens) {
    if (params->keep_special_tags || !m->vocab.is_special(id)) kept.push_back(id);
  }
  std::string text = m->vocab.decode(kept.data(), static_cast<int64_t>(kept.size()));
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  std::vector<int32_t> all = prompt;
  all.insert(all.end(), tokens.begin(), tokens.end());
  s->raw_text = m->vocab.decode(all.data(), static_cast<int64_t>(all.size()));
  s->text = text;
  SegmentResult seg;
  seg.text = text;
  s->segments.push_back(std::move(seg));
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
}

}  // namespace

RunRequest run_request(const transcribe_run_params* params) {
  RunRequest r;
  r.source = params != nullptr && params->language != nullptr && *params->language != '\0' ? params->language : "en";
  r.translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
  r.target = r.translate && params->target_language != nullptr && *params->target_language != '\0'
                 ? params->target_language
                 : r.source;
  r.punctuation = params == nullptr || params->pnc != 1;
  return r;
}

std::vector<int32_t> build_prompt_canary(const CanaryHparams& hp, int32_t source_id, int32_t target_id,
                                         bool translate, bool punctuation) {
  const CanarySpecialIds& s = hp.special;
  const int32_t task = s.translate >= 0 && (translate || target_id != source_id) ? s.translate : s.transcribe;
  const int32_t pnc = punctuation ? s.pnc : s.nopnc;
  if (s.startoftranscript < 0 || task < 0 || pnc < 0) return {};
  return {s.startoftranscript, source_id, task, target_id, pnc};
}

std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, int32_t source_id, int32_t target_id,
                                          bool punctuation, const std::vector<int32_t>& prefix) {
  const CanarySpecialIds& s = m.hparams.special;
  const int32_t emotion = m.vocab.piece_to_id(kEmotionPiece);
  const int32_t boundary = m.hparams.single_sp ? m.vocab.piece_to_id(kWordBoundaryPiece) : 0;
  const int32_t pnc = punctuation ? s.pnc : s.nopnc;
  if (s.startofcontext < 0 || s.startoftranscript < 0 || emotion < 0 || boundary < 0 || pnc < 0 || s.noitn < 0 ||
      s.notimestamp < 0 || s.nodiarize < 0) {
    return {};
  }
  std::vector<int32_t> p;
  if (m.hparams.single_sp) p.push_back(boundary);
  for (int32_t id : {s.startofcontext, s.startoftranscript, emotion, source_id, target_id, pnc, s.noitn,
                     s.notimestamp, s.nodiarize}) {
    p.push_back(id);
  }
  p.insert(p.end(), prefix.begin(), prefix.end());
  return p;
}

transcribe_status encode_prefix(const CanaryModel& m, const char* prefix, const std::string& target,
                                std::vector<int32_t>* out) {
  out->clear();
  if (prefix == nullptr || *prefix == '\0') return TRANSCRIBE_OK;
  if (transcribe_status st = reject_control_tokens(m.vocab, prefix, "prefix"); st != TRANSCRIBE_OK) return st;
  if (m.hparams.single_sp) {
    return spm_encode(m.vocab, prefix, *out, 0, std::numeric_limits<int32_t>::max(), false);
  }
  const LanguageRange* range = nullptr;
  for (const LanguageRange& r : m.hparams.aggregate) {
    if (r.code == target) range = &r;  // the last matching entry wins
  }
  if (range == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: no tokenizer for prefix language '%s'", target.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  return spm_encode(m.vocab, prefix, *out, range->offset, range->offset + range->size, true);
}

bool use_step_graphs(const CanaryModel& m) {
  if (g_step_graphs_for_testing.load(std::memory_order_relaxed)) return true;
  const int32_t kind = m.selection.primary_kind;
  return kind != kKindUnknown && kind != kKindCpu && kind != kKindAccel;
}

namespace internal {
void set_step_graphs_for_testing(bool on) { g_step_graphs_for_testing.store(on, std::memory_order_relaxed); }
}  // namespace internal

transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params) {
  if (session == nullptr || params == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* s = static_cast<const CanarySession*>(session);
  const auto* m = static_cast<const CanaryModel*>(session->model);
  if (params->prefix == nullptr || *params->prefix == '\0' || m->hparams.prompt_format != "canary2") {
    return TRANSCRIBE_OK;
  }
  std::vector<int32_t> prefix;
  if (transcribe_status st = encode_prefix(*m, params->prefix, run_request(params).target, &prefix);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const int32_t W = canary2_prompt_length(m->hparams, prefix.size());
  const int32_t n_ctx = decoder_context(*s, *m);
  return W > n_ctx ? prompt_does_not_fit(W, n_ctx) : TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr || params == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<CanarySession*>(session);
  const auto* m = static_cast<const CanaryModel*>(session->model);
  const CanaryHparams& hp = m->hparams;
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  if (!m->mel.has_value()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  s->mel_us = s->encode_us = s->decode_us = 0;
  transcribe_status st = encode(s, m, samples, n_samples);
  if (st != TRANSCRIBE_OK) return st;
  const int32_t t_enc = static_cast<int32_t>(s->enc_out.size() / static_cast<size_t>(hp.dec_d_model));

  const RunRequest req = run_request(params);
  const int32_t source_id = language_token_id(hp, req.source.c_str());
  const int32_t target_id = language_token_id(hp, req.target.c_str());
  if (source_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: source language '%s' has no token id (model supports %zu langs)",
                   req.source.c_str(), hp.languages.size());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (target_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: target language '%s' has no token id (model supports %zu langs)",
                   req.target.c_str(), hp.languages.size());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (req.translate && !translation_pair_advertised(hp, req.source.c_str(), req.target.c_str())) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", req.source.c_str(),
                   req.target.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  std::vector<int32_t> prompt;
  if (hp.prompt_format == "canary2") {
    std::vector<int32_t> prefix;
    if ((st = encode_prefix(*m, params->prefix, req.target, &prefix)) != TRANSCRIBE_OK) return st;
    prompt = build_prompt_canary2(*m, source_id, target_id, req.punctuation, prefix);
  } else if (hp.prompt_format == "canary") {
    prompt = build_prompt_canary(hp, source_id, target_id, req.translate, req.punctuation);
  }
  if (prompt.empty()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int32_t W = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx = decoder_context(*s, *m);
  if (W > n_ctx) return prompt_does_not_fit(W, n_ctx);

  const int64_t decode_start = now_us();
  if ((st = fill_cross_cache(s, m, n_ctx, t_enc)) != TRANSCRIBE_OK) return st;
  int32_t first = -1;
  if ((st = decode_prompt(s, m, prompt, t_enc, &first)) != TRANSCRIBE_OK) return st;
  s->reset_result();

  const int32_t budget = generation_budget(*m, t_enc, n_ctx - W);
  std::vector<int32_t> tokens;
  bool ended = first == m->eos_id;
  if (!ended) tokens.push_back(first);
  if (!ended && n_ctx - W >= 2 && budget >= 2) {
    st = use_step_graphs(*m) && !dump_enabled()
             ? decode_on_window(s, m, W, n_ctx, budget, t_enc, &tokens, &ended)
             : decode_per_token(s, m, W, n_ctx, budget, t_enc, &tokens, &ended);
    if (st != TRANSCRIBE_OK) {
      // What was decoded before the failure stays readable.
      finish_result(s, m, params, prompt, tokens, decode_start);
      return st;
    }
  }
  if (!ended && !s->repetition_stopped) {
    s->truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "canary run: output truncated at %d tokens — decode reached the generation budget / decoder "
                   "context (%d) before end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(tokens.size()), n_ctx);
    trim_repetition_at_budget(tokens, "canary run", TRANSCRIBE_LOG_WARN);
  }
  finish_result(s, m, params, prompt, tokens, decode_start);
  if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params) {
  return run_utterances_serial(session, samples, n_samples, n_utterances,
                               [&](const float* one, int32_t n) { return run(session, one, n, params); });
}

}  // namespace transcribe::canary
