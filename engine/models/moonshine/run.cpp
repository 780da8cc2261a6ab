// The moonshine runs: one utterance (encoder, cross projection, greedy decoding) and batches.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/env.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/batched_decode.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/models/moonshine/decoder.h"
#include "engine/models/moonshine/encoder.h"
#include "engine/models/moonshine/model.h"
#include "engine/models/moonshine/names.h"
#include "engine/models/moonshine/step.h"

namespace transcribe::moonshine {
namespace {

constexpr size_t kEncoderContextBytes = size_t{8} << 20;
constexpr size_t kCrossContextBytes = size_t{4} << 20;
constexpr size_t kStepContextBytes = size_t{8} << 20;
constexpr size_t kBatchedCrossContextBytes = size_t{8} << 20;
constexpr size_t kBatchedStepContextBytes = size_t{16} << 20;
constexpr int32_t kDefaultPositions = 512;
// The generated step whose raw logits a dump keeps, as a sample of the middle of decoding.
constexpr int32_t kDumpedStep = 20;

constexpr ComputeSteps kEncoderSteps{
    .new_context = "moonshine run: compute context allocation failed (encoder) — out of memory.",
    .new_scheduler = "moonshine run: ggml_backend_sched_new",
    .allocate = "moonshine run: encoder graph allocation failed — out of memory.",
    .compute = "moonshine run: encoder compute"};
constexpr ComputeSteps kCrossSteps{
    .new_context = "moonshine run: compute context allocation failed (cross_kv) — out of memory.",
    .new_scheduler = "moonshine run: ggml_backend_sched_new",
    .allocate = "moonshine run: cross_kv graph allocation failed — out of memory.",
    .compute = "moonshine run: cross_kv compute"};

constexpr ComputeSteps kStepGraphSteps{
    .new_context = "moonshine run: compute context allocation failed (step) — out of memory.",
    .new_scheduler = "moonshine run: ggml_backend_sched_new",
    .allocate = "moonshine run: step graph allocation failed — out of memory.",
    .compute = nullptr};
constexpr ComputeSteps kBatchEncodeSteps{
    .new_context = "moonshine encode: compute context allocation failed — out of memory.",
    .new_scheduler = "moonshine run: ggml_backend_sched_new",
    .allocate = "moonshine encode: encoder graph allocation failed — out of memory.",
    .compute = nullptr};
constexpr ComputeSteps kBatchCrossSteps{
    .new_context = "moonshine run_batch: compute context allocation failed (cross_kv) — out of memory.",
    .new_scheduler = "moonshine run: ggml_backend_sched_new",
    .allocate = "moonshine run_batch: cross_kv graph allocation failed — out of memory.",
    .compute = "moonshine run_batch: cross_kv compute"};
constexpr ComputeSteps kBatchStepSteps{
    .new_context = "moonshine run_batch: compute context allocation failed (step) — out of memory.",
    .new_scheduler = "moonshine run: ggml_backend_sched_new",
    .allocate = "moonshine run_batch: step graph allocation failed — out of memory.",
    .compute = nullptr};

const ggml_fp16_t kHidden = ggml_fp32_to_fp16(-INFINITY);
const ggml_fp16_t kVisible = ggml_fp32_to_fp16(0.0f);

bool aborted(transcribe_session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

void dump_encoder(const EncoderGraph& eg) {
  if (!dump_enabled()) return;
  dump_tensor("encoder.audio.in", eg.audio, names::kAudioIn);
  dump_tensor("encoder.conv1", eg.conv1, names::kEncConv1Out);
  dump_tensor("encoder.groupnorm", eg.groupnorm, names::kEncGroupNormOut);
  dump_tensor("encoder.conv2", eg.conv2, names::kEncConv2Out);
  dump_tensor("encoder.conv3", eg.conv3, names::kEncConv3Out);
  for (size_t i = 0; i < eg.blocks.size(); ++i) {
    char sidecar[64];
    std::snprintf(sidecar, sizeof sidecar, "encoder.block%zu.out", i);
    dump_tensor(sidecar, eg.blocks[i], ggml_get_name(eg.blocks[i]));
  }
  dump_tensor("encoder.final", eg.out, names::kEncFinal);
}

transcribe_status encode(MoonshineSession* s, const MoonshineModel* m, const float* samples, int32_t n_samples,
                         const ComputeSteps& steps = kEncoderSteps, int64_t* compute_us = nullptr) {
  transcribe_status st = new_compute_context(s, kEncoderContextBytes, steps);
  if (st != TRANSCRIBE_OK) return st;
  EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, m->hparams, n_samples, s->enc_flash);
  if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, steps)) != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(eg.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(eg.T));
  for (int32_t i = 0; i < eg.T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(eg.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
  int64_t elapsed_us = 0;
  if (compute_graph(s, eg.graph, steps, &elapsed_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  if (compute_us != nullptr) *compute_us += elapsed_us;
  dump_encoder(eg);
  s->t_enc = eg.T;
  s->enc_out.resize(static_cast<size_t>(m->hparams.enc_d_model) * eg.T);
  ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status project_cross(MoonshineSession* s, const MoonshineModel* m) {
  const MoonshineHParams& hp = m->hparams;
  const int32_t T = s->t_enc;
  if (s->kv.buffer != nullptr && s->kv.n_cross == T) {
    s->kv.n_past = s->kv.n_past_copy = 0;
    s->kv.cross_filled = false;
  } else {
    s->kv.release();
    const int32_t P = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : kDefaultPositions;
    if (!kv_init(&s->kv, s->backends.primary, P, T, hp.dec_d_model, hp.dec_n_layers, kv_type_for_session(s->kv_type))) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine run: KV cache allocation failed — out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  transcribe_status st = new_compute_context(s, kCrossContextBytes, kCrossSteps);
  if (st != TRANSCRIBE_OK) return st;
  CrossKvGraph cg = build_cross_kv_graph(s->compute_ctx.get(), m->weights, hp, s->kv, T);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, cg.graph, kCrossSteps)) != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(cg.encoder_out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
  int64_t unused_us = 0;
  if (compute_graph(s, cg.graph, kCrossSteps, &unused_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  s->kv.cross_filled = true;
  return TRANSCRIBE_OK;
}

// The one result of a run (a session or a batch's utterance): the text, and the full text
// without one leading space.
template <typename Result>
void store_text(Result* r, const Tokenizer& tok, const std::vector<int32_t>& tokens) {
  if (tokens.empty()) return;
  r->raw_text = tok.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
  r->text = !r->raw_text.empty() && r->raw_text[0] == ' ' ? r->raw_text.substr(1) : r->raw_text;
  SegmentResult seg;
  seg.text = r->text;
  r->segments.push_back(std::move(seg));
  r->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r->has_result = true;
}

// Greedy decoding after the first token on the one step graph; false = stop (the caller sees
// why in *ended and the session's flags), a status on failure.
transcribe_status decode_on_step_graph(MoonshineSession* s, const MoonshineModel* m, DecodeState* state,
                                       std::vector<int32_t>* tokens, bool* ended) {
  const MoonshineHParams& hp = m->hparams;
  const int32_t P = hp.max_position_embeddings;
  const int32_t n_kv = std::min(step_window(P), s->kv.n_ctx);
  transcribe_status st = new_compute_context(s, kStepContextBytes, kStepGraphSteps);
  if (st != TRANSCRIBE_OK) return st;
  StepGraph sg = build_step_graph(s->compute_ctx.get(), m->weights, hp, s->kv, n_kv, state->T, s->dec_flash);
  if (sg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine run: build_step_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = allocate_graph(s, sg.graph, kStepGraphSteps)) != TRANSCRIBE_OK) return st;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), kHidden);
  for (int32_t i = 0; i < state->n_past && i < n_kv; ++i) mask[static_cast<size_t>(i)] = kVisible;
  while (!*ended && state->n_past < P) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t n_past = state->n_past;
    if (n_past >= n_kv) {
      transcribe_log(TRANSCRIBE_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", n_kv, n_past);
      break;
    }
    const int32_t token = tokens->back();
    const int64_t row = n_past;
    ggml_backend_tensor_set(sg.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(sg.pos_ids, &n_past, 0, sizeof n_past);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    mask[static_cast<size_t>(n_past)] = kVisible;
    ggml_backend_tensor_set(sg.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    int64_t unused_us = 0;
    if (compute_graph(s, sg.graph, {}, &unused_us) != TRANSCRIBE_OK) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
      return TRANSCRIBE_ERR_BACKEND;
    }
    state->n_past = n_past + 1;
    s->kv.n_past = s->kv.n_past_copy = state->n_past;
    int32_t next = 0;
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    if (next == hp.eos_token_id) {
      *ended = true;
      break;
    }
    tokens->push_back(next);
    if (stop_on_repetition(*tokens, "moonshine run", 2)) {
      s->truncated = s->repetition_stopped = true;
      break;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<MoonshineSession*>(session);
  const auto* m = static_cast<const MoonshineModel*>(session->model);
  const MoonshineHParams& hp = m->hparams;
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  s->reset_result();
  s->mel_us = s->encode_us = s->decode_us = 0;
  const int64_t encode_start = now_us();
  transcribe_status st = encode(s, m, samples, n_samples);
  if (st == TRANSCRIBE_OK) st = project_cross(s, m);
  if (st != TRANSCRIBE_OK) return st;
  s->encode_us = now_us() - encode_start;
  const int64_t decode_start = now_us();

  const DecoderSpec spec = decoder_spec(m->weights, hp);
  DecodeState state{.session = s, .spec = &spec, .T = s->t_enc};
  std::vector<int32_t> tokens;
  if ((st = decode_step(&state, 0, hp.decoder_start_token_id, true, nullptr)) != TRANSCRIBE_OK) return st;
  bool ended = state.next_token == hp.eos_token_id;
  if (!ended) tokens.push_back(state.next_token);
  // Every position of the cache holds one token: the cap is the model's position count.
  const int32_t P = hp.max_position_embeddings;
  // Accelerators re-run one step graph; the CPU builds a small graph per token, which costs it
  // less than a window of masked keys.
  const bool step_path = use_step_graphs(m) && !dump_enabled();
  if (!ended && step_path) {
    if ((st = decode_on_step_graph(s, m, &state, &tokens, &ended)) != TRANSCRIBE_OK) return st;
  }
  while (!step_path && !ended && state.n_past < P) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    const char* dump_name = state.n_past == kDumpedStep ? "dec.logits_raw.gen20" : nullptr;
    if ((st = decode_step(&state, state.n_past, tokens.back(), false, dump_name)) != TRANSCRIBE_OK) return st;
    if (state.next_token == hp.eos_token_id) {
      ended = true;
      break;
    }
    tokens.push_back(state.next_token);
    if (stop_on_repetition(tokens, "moonshine run", 2)) {
      s->truncated = s->repetition_stopped = true;
      break;
    }
  }
  if (!ended && !s->repetition_stopped) {
    s->truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                   "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. "
                   "See transcribe_capabilities.max_audio_ms.",
                   static_cast<int>(tokens.size()), P);
    trim_repetition_at_budget(tokens, "moonshine run", 2);
  }
  s->decode_us = now_us() - decode_start;
  store_text(s, m->vocab, tokens);
  if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params) {
  return run_utterances_serial(session, samples, n_samples, n_utterances,
                               [&](const float* one, int32_t n) { return run(session, one, n, params); });
}

namespace {

// One utterance of a batch on its way through the shared stages.
struct BatchItem {
  const float* samples = nullptr;
  int32_t n_samples = 0;
  bool encoded = false;
  int32_t T = 0;
  std::vector<float> enc_out;  // D × T
};

transcribe_status project_cross_batched(MoonshineSession* s, const MoonshineModel* m, const std::vector<BatchItem>& items,
                                        int32_t T_max) {
  const MoonshineHParams& hp = m->hparams;
  const int32_t B = static_cast<int32_t>(items.size()), D = hp.dec_d_model;
  transcribe_status st = new_compute_context(s, kBatchedCrossContextBytes, kBatchCrossSteps);
  if (st != TRANSCRIBE_OK) return st;
  CrossKvGraph cg = build_cross_kv_graph_batched(s->compute_ctx.get(), m->weights, hp, s->kv, T_max, B);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, cg.graph, kBatchCrossSteps)) != TRANSCRIBE_OK) return st;
  // Each utterance's frames open its slot; zeros pad it to T_max.
  std::vector<float> host(static_cast<size_t>(D) * T_max * B, 0.0f);
  for (int32_t b = 0; b < B; ++b) {
    const BatchItem& it = items[static_cast<size_t>(b)];
    if (it.encoded) std::copy(it.enc_out.begin(), it.enc_out.end(), host.begin() + static_cast<ptrdiff_t>(b) * D * T_max);
  }
  ggml_backend_tensor_set(cg.encoder_out, host.data(), 0, host.size() * sizeof(float));
  int64_t unused_us = 0;
  if (compute_graph(s, cg.graph, kBatchCrossSteps, &unused_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  s->kv.cross_filled = true;
  return TRANSCRIBE_OK;
}

transcribe_status run_batch_graphs(MoonshineSession* s, const MoonshineModel* m, const float* const* samples,
                                   const int32_t* n_samples, int32_t B) {
  const MoonshineHParams& hp = m->hparams;
  const int32_t D = hp.dec_d_model, P = hp.max_position_embeddings;
  dump_init();
  std::vector<BatchItem> items(static_cast<size_t>(B));
  int32_t T_max = 0, n_encoded = 0;
  int64_t encode_us = 0;
  for (int32_t b = 0; b < B; ++b) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    BatchItem& it = items[static_cast<size_t>(b)];
    it.samples = samples[b];
    it.n_samples = n_samples[b];
    if (it.samples == nullptr || it.n_samples <= 0) continue;
    // An utterance that cannot be encoded fails alone.
    if (encode(s, m, it.samples, it.n_samples, kBatchEncodeSteps, &encode_us) != TRANSCRIBE_OK) continue;
    it.encoded = true;
    it.T = s->t_enc;
    it.enc_out = s->enc_out;
    T_max = std::max(T_max, it.T);
    ++n_encoded;
  }
  s->utterances.clear();
  if (n_encoded == 0) {
    for (int32_t b = 0; b < B; ++b) s->utterances.emplace_back().status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_OK;
  }
  const int32_t n_kv = step_window(P);
  const ggml_type type = s->kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  if (s->kv.buffer != nullptr && s->kv.batch == B && s->kv.n_cross == T_max && s->kv.n_ctx == n_kv) {
    ggml_backend_buffer_clear(s->kv.buffer.get(), 0);
    s->kv.n_past = s->kv.n_past_copy = 0;
    s->kv.cross_filled = false;
  } else {
    s->kv.release();
    if (!kv_init_batched(&s->kv, s->backends.primary, n_kv, T_max, D, hp.dec_n_layers, B, type)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine run_batch: batched KV cache allocation failed — out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  const int64_t decode_start = now_us();
  transcribe_status st = project_cross_batched(s, m, items, T_max);
  if (st != TRANSCRIBE_OK) return st;
  // A frame past an utterance's own end is padding; an utterance that was not encoded sees one
  // frame of zeros so its rows stay finite.
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(T_max) * B, kHidden);
  for (int32_t b = 0; b < B; ++b) {
    const BatchItem& it = items[static_cast<size_t>(b)];
    const int32_t visible = it.encoded ? std::min(it.T, T_max) : 1;
    for (int32_t t = 0; t < visible; ++t) cross_mask[static_cast<size_t>(b) * T_max + t] = kVisible;
  }
  auto step = [&](int32_t window, EncDecStepIO& io) -> transcribe_status {
    transcribe_status sst = new_compute_context(s, kBatchedStepContextBytes, kBatchStepSteps);
    if (sst != TRANSCRIBE_OK) return sst;
    StepGraph sg = build_step_graph_batched(s->compute_ctx.get(), m->weights, hp, s->kv, window, T_max, B, true);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if ((sst = allocate_graph(s, sg.graph, kBatchStepSteps)) != TRANSCRIBE_OK) return sst;
    ggml_backend_tensor_set(sg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io.tokens = sg.token_ids;
    io.positions = sg.pos_ids;
    io.positions_i64 = sg.kv_idx;
    io.mask = sg.self_mask;
    io.out_tokens = sg.argmax;
    io.graph = sg.graph;
    return TRANSCRIBE_OK;
  };
  std::vector<uint8_t> active(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b) active[static_cast<size_t>(b)] = items[static_cast<size_t>(b)].encoded ? 1 : 0;
  std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(B));
  std::vector<uint8_t> stops;
  st = batched_decode(s, s->sched.get(), step, {hp.decoder_start_token_id}, n_kv, P, n_kv, hp.eos_token_id, B,
                      active.data(), outputs, nullptr, &stops);
  if (st != TRANSCRIBE_OK) return st;
  const int64_t decode_us = now_us() - decode_start;
  int32_t n_stopped = 0;
  for (int32_t b = 0; b < B; ++b) n_stopped += items[static_cast<size_t>(b)].encoded && stops[static_cast<size_t>(b)] != kStopEnded;
  if (n_stopped > 0) {
    s->truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or "
                   "began repeating before end-of-stream; those transcripts may be incomplete. This model is "
                   "intended for short utterances. See transcribe_capabilities.max_audio_ms.",
                   n_stopped, B, P);
  }
  for (int32_t b = 0; b < B; ++b) {
    UtteranceResult& r = s->utterances.emplace_back();
    if (!items[static_cast<size_t>(b)].encoded) {
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      continue;
    }
    store_text(&r, m->vocab, outputs[static_cast<size_t>(b)]);
    const uint8_t stop = stops[static_cast<size_t>(b)];
    r.status = stop == kStopBudget       ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
               : stop == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                                         : TRANSCRIBE_OK;
    r.encode_us = encode_us / n_encoded;
    r.decode_us = decode_us / n_encoded;
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                   B, T_max, n_kv, static_cast<double>(encode_us) / 1000.0, B, static_cast<double>(decode_us) / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Accelerators decode the batch in lock step over one batched step graph; the CPU (and a dump,
// which wants the plainest path) runs the utterances one after another, with the same tokens.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0 ||
      session->model == nullptr || session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const auto* m = static_cast<const MoonshineModel*>(session->model);
  if (!use_step_graphs(m) || n_utterances == 1 || dump_enabled()) {
    return run_batch_serial(session, samples, n_samples, n_utterances, params);
  }
  return run_batch_graphs(static_cast<MoonshineSession*>(session), m, samples, n_samples, n_utterances);
}

}  // namespace transcribe::moonshine
