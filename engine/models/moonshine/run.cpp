// The moonshine runs: one utterance (encoder, cross projection, greedy decoding) and batches.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/decode_loop.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/env.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/models/moonshine/batch.h"
#include "engine/models/moonshine/decoder.h"
#include "engine/models/moonshine/encoder.h"
#include "engine/models/moonshine/model.h"
#include "engine/models/moonshine/names.h"
#include "engine/models/moonshine/step.h"

namespace transcribe::moonshine {
namespace {

// Sizes handed to new_compute_context for the encoder, cross projection and step graphs: 8, 4 and
// 8 MiB.
constexpr size_t kEncoderContextBytes = size_t{8} << 20;
constexpr size_t kCrossContextBytes = size_t{4} << 20;
constexpr size_t kStepContextBytes = size_t{8} << 20;
// Position count used to size the cache in project_cross when the model's hparams hold no positive
// one.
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

// compute stays null because the step loop passes empty steps to compute_graph and logs its own
// line, which carries the position that failed.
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

// Mask values are added to the attention scores before the softmax: minus infinity gives a key
// zero weight, zero leaves its score as it is. They are half floats because the mask tensors are
// F16.
const ggml_fp16_t kHidden = ggml_fp32_to_fp16(-INFINITY);
const ggml_fp16_t kVisible = ggml_fp32_to_fp16(0.0f);

// Polled between graph runs, so an abort takes effect at the next poll and not in the middle of a
// compute. Without a callback a session is never aborted here; otherwise the flag on the session
// records why the run ended.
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
    // The longest name is 13 characters, up to 20 digits, 4 more characters and the terminator: 38
    // bytes, well inside the buffer.
    char sidecar[64];
    std::snprintf(sidecar, sizeof sidecar, "encoder.block%zu.out", i);
    dump_tensor(sidecar, eg.blocks[i], ggml_get_name(eg.blocks[i]));
  }
  dump_tensor("encoder.final", eg.out, names::kEncFinal);
}

// Runs the encoder on one utterance and leaves the result in s->enc_out and s->t_enc, where
// project_cross and the batch path pick it up; the next call overwrites both. The time reported by
// compute_graph is added to *compute_us, not assigned, so a batch can sum over its utterances by
// passing the same counter.
transcribe_status encode(MoonshineSession* s, const MoonshineModel* m, const float* samples, int32_t n_samples,
                         const ComputeSteps& steps = kEncoderSteps, int64_t* compute_us = nullptr) {
  transcribe_status st = new_compute_context(s, kEncoderContextBytes, steps);
  if (st != TRANSCRIBE_OK) return st;
  // The graph is shaped for exactly n_samples, so it is built anew for each utterance.
  EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, m->hparams, n_samples, s->enc_flash);
  if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, steps)) != TRANSCRIBE_OK) return st;
  // Inputs can be written only now: before allocate_graph their tensors have no memory behind
  // them.
  ggml_backend_tensor_set(eg.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  // Frames are numbered from 0 to T-1, with T taken from the built graph and not worked out again
  // here.
  std::vector<int32_t> pos(static_cast<size_t>(eg.T));
  for (int32_t i = 0; i < eg.T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(eg.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
  int64_t elapsed_us = 0;
  if (compute_graph(s, eg.graph, steps, &elapsed_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  if (compute_us != nullptr) *compute_us += elapsed_us;
  dump_encoder(eg);
  s->t_enc = eg.T;
  // One row of enc_d_model floats per frame: a width of 288 and 100 frames give 28800 floats, or
  // 115200 bytes.
  s->enc_out.resize(static_cast<size_t>(m->hparams.enc_d_model) * eg.T);
  ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Projects the encoder rows in s->enc_out to the cross keys and values of every decoder layer,
// stored in s->kv. It must follow encode and precede the first decoder step, which reads them.
transcribe_status project_cross(MoonshineSession* s, const MoonshineModel* m) {
  const MoonshineHParams& hp = m->hparams;
  const int32_t T = s->t_enc;
  // A cache whose cross part already has T rows is kept and its counters go back to zero. Old self
  // rows may stay in memory, since decoding tracks which rows count through n_past and the mask.
  if (s->kv.buffer != nullptr && s->kv.n_cross == T) {
    s->kv.n_past = s->kv.n_past_copy = 0;
    // Cleared until the new projection has been computed, so a failure below does not leave the
    // previous utterance's keys marked as current.
    s->kv.cross_filled = false;
  } else {
    // Another frame count needs cross tensors of another size: 200 frames after an utterance of
    // 150 release the whole cache and allocate a new one.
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

// Greedy decoding after the first token on the one step graph; false = stop (the caller sees
// why in *ended and the session's flags), a status on failure.
transcribe_status decode_on_step_graph(MoonshineSession* s, const MoonshineModel* m, DecodeState* state,
                                       std::vector<int32_t>* tokens, bool* ended) {
  const MoonshineHParams& hp = m->hparams;
  const int32_t P = hp.max_position_embeddings;
  // The window is a power of two, but build_step_graph refuses one larger than the cache. With 194
  // positions step_window gives 256, and a cache of 194 rows cuts it to 194.
  const int32_t n_kv = std::min(step_window(P), s->kv.n_ctx);
  transcribe_status st = new_compute_context(s, kStepContextBytes, kStepGraphSteps);
  if (st != TRANSCRIBE_OK) return st;
  StepGraph sg = build_step_graph(s->compute_ctx.get(), m->weights, hp, s->kv, n_kv, state->T, s->dec_flash);
  if (sg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine run: build_step_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = allocate_graph(s, sg.graph, kStepGraphSteps)) != TRANSCRIBE_OK) return st;
  // Everything starts hidden, then the rows already filled by the first step are opened. The loop
  // keeps one rule: at each compute, exactly rows 0 to n_past are visible.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), kHidden);
  for (int32_t i = 0; i < state->n_past && i < n_kv; ++i) mask[static_cast<size_t>(i)] = kVisible;
  while (!*ended && state->n_past < P) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t n_past = state->n_past;
    // The next key and value would fall outside the window. *ended stays false, so run reports the
    // output as truncated.
    if (n_past >= n_kv) {
      transcribe_log(TRANSCRIBE_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", n_kv, n_past);
      break;
    }
    // The list is never empty here: run enters this function only after pushing a first token that
    // was not end-of-stream.
    const int32_t token = tokens->back();
    // The cache row equals the position, but kv_idx is a 64-bit tensor while pos_ids is 32-bit, so
    // the number is needed in both widths.
    const int64_t row = n_past;
    // All four inputs are written before every compute, even the mask that changes in one entry,
    // because the scheduler may have given an input's memory to a later node in the previous run.
    ggml_backend_tensor_set(sg.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(sg.pos_ids, &n_past, 0, sizeof n_past);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    // The new token must see itself, and the graph stores its key and value before attending. With
    // n_past 3, rows 0 to 3 are visible and row 4 onwards stays hidden.
    mask[static_cast<size_t>(n_past)] = kVisible;
    ggml_backend_tensor_set(sg.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    int64_t unused_us = 0;
    if (compute_graph(s, sg.graph, {}, &unused_us) != TRANSCRIBE_OK) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
      return TRANSCRIBE_ERR_BACKEND;
    }
    // Advanced only after a successful compute, and before the end-of-stream test, because the row
    // is filled whatever token comes out. The cache's two counters follow the decode state.
    state->n_past = n_past + 1;
    s->kv.n_past = s->kv.n_past_copy = state->n_past;
    int32_t next = 0;
    // The graph picks the best token itself, so four bytes come back from the device instead of a
    // row of logits over the vocabulary.
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    // End-of-stream is not pushed, so it never reaches the text.
    if (next == hp.eos_token_id) {
      *ended = true;
      break;
    }
    tokens->push_back(next);
    // Both flags are set and *ended stays false; run tests repetition_stopped to tell this stop
    // from reaching the position cap.
    if (stop_on_repetition(*tokens, "moonshine run", 2)) {
      s->truncated = s->repetition_stopped = true;
      break;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Transcribes one utterance: encode, project_cross, one first decoder step, then one of two greedy
// loops, and last the text. The run parameters are not read. A truncated or repeating result
// returns an error status, yet its text is stored, so callers can still use it.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The casts are unchecked: the session and its model must both belong to this family.
  auto* s = static_cast<MoonshineSession*>(session);
  const auto* m = static_cast<const MoonshineModel*>(session->model);
  const MoonshineHParams& hp = m->hparams;
  // An abort seen here returns before reset_result, so the session's earlier result is not
  // cleared.
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  s->reset_result();
  // mel_us stays zero because the encoder takes raw samples and there is no separate feature stage
  // to time.
  s->mel_us = s->encode_us = s->decode_us = 0;
  const int64_t encode_start = now_us();
  transcribe_status st = encode(s, m, samples, n_samples);
  if (st == TRANSCRIBE_OK) st = project_cross(s, m);
  if (st != TRANSCRIBE_OK) return st;
  // Wall time that includes graph building, allocation and the cross projection, unlike the
  // compute time summed in a batch.
  s->encode_us = now_us() - encode_start;
  const int64_t decode_start = now_us();

  const DecodeLoop decode_loop;
  const DecoderSpec spec = decoder_spec(m->weights, hp);
  DecodeState state{.session = s, .spec = &spec, .T = s->t_enc};
  std::vector<int32_t> tokens;
  // The start token goes in at position 0 and the prediction is the first token of the text. If
  // that is already end-of-stream, both loops are skipped and the text comes from an empty list.
  if ((st = decode_step(&state, 0, hp.decoder_start_token_id, true, nullptr)) != TRANSCRIBE_OK) return st;
  bool ended = state.next_token == hp.eos_token_id;
  if (!ended) tokens.push_back(state.next_token);
  // Every position of the cache holds one token: the cap is the model's position count.
  const int32_t P = hp.max_position_embeddings;
  // Accelerators re-run one step graph; the CPU builds a small graph per token, which costs it
  // less than a window of masked keys.
  const bool step_path = use_step_graphs(m->selection) && !dump_enabled();
  if (!ended && step_path) {
    if ((st = decode_on_step_graph(s, m, &state, &tokens, &ended)) != TRANSCRIBE_OK) return st;
  }
  // The condition relies on decode_step to move state.n_past forward. The stop rules match those
  // of decode_on_step_graph and must stay the same for both paths to give the same tokens.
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
  // Neither end-of-stream nor the repetition guard stopped the loop, so it ran out of positions.
  // The start token takes position 0 and the last token is never fed back, so a cap of 194 allows
  // 194 tokens.
  if (!ended && !s->repetition_stopped) {
    s->truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                   "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. "
                   "See transcribe_capabilities.max_audio_ms.",
                   static_cast<int>(tokens.size()), P);
    // Called after the warning, which therefore counts the tokens before trimming, and before
    // store_text, so the text reflects what was trimmed.
    trim_repetition_at_budget(tokens, "moonshine run", 2);
  }
  s->decode_us = now_us() - decode_start;
  store_text(s, m->vocab, tokens);
  // Tested first because a repetition also sets truncated and would otherwise be reported as plain
  // truncation.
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

// Encodes the utterances one by one, decodes them together, then writes one result per input in
// input order. The return status covers the batch as a whole; truncation, repetition and encoding
// failures are found in each utterance's own status.
transcribe_status run_batch_graphs(MoonshineSession* s, const MoonshineModel* m, const float* const* samples,
                                   const int32_t* n_samples, int32_t B) {
  const MoonshineHParams& hp = m->hparams;
  const int32_t P = hp.max_position_embeddings;
  dump_init();
  // Index b means the same utterance in samples, items, outcome and the results, so failed ones
  // keep their slot and are not removed.
  std::vector<BatchMemory> items(static_cast<size_t>(B));
  int32_t T_max = 0, n_encoded = 0;
  int64_t encode_us = 0;
  for (int32_t b = 0; b < B; ++b) {
    // An abort here gives up the whole batch before s->utterances is cleared.
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    BatchMemory& it = items[static_cast<size_t>(b)];
    // A null or empty utterance is skipped with encoded still false, and its slot keeps the status
    // it was created with.
    if (samples[b] == nullptr || n_samples[b] <= 0) continue;
    // An utterance that cannot be encoded fails alone, with the status its own run would give.
    it.status = encode(s, m, samples[b], n_samples[b], kBatchEncodeSteps, &encode_us);
    if (it.status != TRANSCRIBE_OK) continue;
    it.encoded = true;
    it.T = s->t_enc;
    // Copied because the next encode overwrites s->enc_out.
    it.rows = s->enc_out;
    T_max = std::max(T_max, it.T);
    ++n_encoded;
  }
  s->utterances.clear();
  // With nothing to decode, the statuses alone are the result. Returning here also keeps n_encoded
  // above zero for the divisions below.
  if (n_encoded == 0) {
    for (const BatchMemory& it : items) s->utterances.emplace_back().status = it.status;
    return TRANSCRIBE_OK;
  }
  // No cut to a cache size is needed, unlike the single run: the batched cache is requested with
  // this many rows. For 194 positions that is 256 rows, while max_tokens still caps decoding at
  // 194.
  const int32_t n_kv = step_window(P);
  const DecoderSpec spec = decoder_spec(m->weights, hp);
  // Holds pointers to the local spec and to constants, so it must not outlive this call.
  const LockStepBatch batch{
      .spec = &spec,
      .memory_name = names::kEncoderOut,
      .n_ctx = n_kv,
      .initial_window = n_kv,
      .max_tokens = P,
      .start_token = hp.decoder_start_token_id,
      .eos_token = hp.eos_token_id,
      .cross_steps = &kBatchCrossSteps,
      .step_steps = &kBatchStepSteps,
      .cache_failure = "moonshine run_batch: batched KV cache allocation failed — out of memory."};
  const int64_t decode_start = now_us();
  LockStepOutcome outcome;
  transcribe_status st = decode_in_lock_step(s, batch, items, &outcome);
  if (st != TRANSCRIBE_OK) return st;
  const int64_t decode_us = now_us() - decode_start;
  int32_t n_stopped = 0;
  for (int32_t b = 0; b < B; ++b) {
    // Adds one for each encoded utterance that ended other than by end-of-stream. The encoded test
    // comes first, so failed inputs are not counted as truncated.
    n_stopped += items[static_cast<size_t>(b)].encoded && outcome.stops[static_cast<size_t>(b)] != kStopEnded;
  }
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
    const BatchMemory& it = items[static_cast<size_t>(b)];
    if (!it.encoded) {
      r.status = it.status;
      continue;
    }
    // Stored whatever the stop reason, so truncated and repeating utterances keep their partial
    // text.
    store_text(&r, m->vocab, outcome.tokens[static_cast<size_t>(b)]);
    const uint8_t stop = outcome.stops[static_cast<size_t>(b)];
    r.status = stop == kStopBudget       ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
               : stop == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                                         : TRANSCRIBE_OK;
    // Decoding is shared and has no time per utterance, so both totals are split evenly: 90000 us
    // over 4 encoded utterances gives 22500 each.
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
  // A single utterance gains nothing from lock step, so it takes the serial path even on an
  // accelerator.
  if (!use_step_graphs(m->selection) || n_utterances == 1 || dump_enabled()) {
    return run_batch_serial(session, samples, n_samples, n_utterances, params);
  }
  return run_batch_graphs(static_cast<MoonshineSession*>(session), m, samples, n_samples, n_utterances);
}

}  // namespace transcribe::moonshine
