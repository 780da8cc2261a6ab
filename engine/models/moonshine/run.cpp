// The moonshine runs: one utterance (encoder, cross projection, greedy decoding) and batches.
#include <cstring>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/models/moonshine/decoder.h"
#include "engine/models/moonshine/encoder.h"
#include "engine/models/moonshine/model.h"
#include "engine/models/moonshine/names.h"

namespace transcribe::moonshine {
namespace {

constexpr size_t kEncoderContextBytes = size_t{8} << 20;
constexpr size_t kCrossContextBytes = size_t{4} << 20;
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

transcribe_status encode(MoonshineSession* s, const MoonshineModel* m, const float* samples, int32_t n_samples) {
  transcribe_status st = new_compute_context(s, kEncoderContextBytes, kEncoderSteps);
  if (st != TRANSCRIBE_OK) return st;
  EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, m->hparams, n_samples, s->enc_flash);
  if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, kEncoderSteps)) != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(eg.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(eg.T));
  for (int32_t i = 0; i < eg.T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(eg.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
  int64_t unused_us = 0;
  if (compute_graph(s, eg.graph, kEncoderSteps, &unused_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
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
    s->kv.cross_ready = false;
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
  s->kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

// The one result of a run: the text, and the full text without one leading space.
void store_text(transcribe_session* s, const Tokenizer& tok, const std::vector<int32_t>& tokens) {
  if (tokens.empty()) return;
  s->raw_text = tok.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
  s->text = !s->raw_text.empty() && s->raw_text[0] == ' ' ? s->raw_text.substr(1) : s->raw_text;
  SegmentResult seg;
  seg.text = s->text;
  s->segments.push_back(std::move(seg));
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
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

  DecodeState state{.session = s, .model = m, .T = s->t_enc};
  std::vector<int32_t> tokens;
  if ((st = decode_step(&state, 0, hp.decoder_start_token_id, true, nullptr)) != TRANSCRIBE_OK) return st;
  bool ended = state.next_token == hp.eos_token_id;
  if (!ended) tokens.push_back(state.next_token);
  // Every position of the cache holds one token: the cap is the model's position count.
  const int32_t P = hp.max_position_embeddings;
  while (!ended && state.n_past < P) {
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

// The batched graphs pay off only on accelerators; every device here decodes one utterance at a
// time, which gives the same tokens.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0 ||
      session->model == nullptr || session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return run_batch_serial(session, samples, n_samples, n_utterances, params);
}

}  // namespace transcribe::moonshine
