// The moonshine_streaming runs: the one decoding routine every path uses, and the offline run
// and batch over whole utterances.
#include <algorithm>

#include "engine/core/decode_loop.h"
#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/models/moonshine/batch.h"
#include "engine/models/moonshine/decoder.h"
#include "engine/models/moonshine/step.h"
#include "engine/models/moonshine_streaming/encoder.h"
#include "engine/models/moonshine_streaming/model.h"
#include "engine/models/moonshine_streaming/names.h"
#include "engine/models/moonshine_streaming/run.h"

namespace transcribe::moonshine_streaming {
namespace {

constexpr size_t kMsstCrossContextBytes = size_t{4} << 20;
// Used when the hparams give no positive max_position_embeddings. The single run's cache and the
// batched cap both fall back to it, so a change here moves both.
constexpr int32_t kMsstDefaultPositions = 512;
// The generated step whose raw logits a dump keeps, as a sample of the middle of decoding.
constexpr int32_t kMsstDumpedStep = 20;

constexpr ComputeSteps kMsstCrossSteps{
    .new_context = "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.",
    .new_scheduler = "moonshine_streaming: ggml_backend_sched_new",
    .allocate = "moonshine_streaming decode: cross_kv graph allocation failed — out of memory.",
    .compute = "moonshine_streaming decode: cross_kv compute"};

// Without a callback nothing can abort the run here. Once the callback says yes, the session is
// marked before the function returns, so the caller only has to hand back TRANSCRIBE_ERR_ABORTED.
bool msst_run_aborted(transcribe_session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

// decode passes 2 for a final transcript and 4 for a partial one, so the same stop is a warning in
// the first case and debug output in the second.
int32_t msst_level(int32_t level) {
  return level == 2 ? TRANSCRIBE_LOG_WARN : TRANSCRIBE_LOG_DEBUG;
}

// An utterance's samples with its last part of a frame made whole with zeros: the encoder takes
// whole frames only, and a single run and a batch's utterance must see the same ones.
std::vector<float> whole_frames(const float* samples, int32_t n_samples, int32_t frame_len) {
  // The division below rounds up. With a frame_len of 80, 161 samples give 240 / 80 = 3 frames and
  // so 240 samples, while 160 give 239 / 80 = 2 and stay at 160. frame_len must not be zero.
  const auto f = static_cast<size_t>(frame_len);
  std::vector<float> padded(samples, samples + n_samples);
  padded.resize((padded.size() + f - 1) / f * f, 0.0f);
  return padded;
}

}  // namespace

// Reuse needs exactly T cross rows and a batch of 1: cross_kv_commit places each layer at a
// multiple of T rows, so a cache of another size would put the layers at wrong offsets. After
// either outcome the cross rows still have to be filled before decode.
transcribe_status ensure_kv_cache(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t T) {
  const MoonshineStreamingHParams& hp = m.hparams;
  if (s->kv.buffer != nullptr && s->kv.n_cross == T && s->kv.batch == 1) {
    // The buffer still holds the previous rows. Clearing cross_filled makes decode refuse them
    // until project_cross or cross_kv_commit has written the new ones.
    s->kv.n_past = s->kv.n_past_copy = 0;
    s->kv.cross_filled = false;
    return TRANSCRIBE_OK;
  }
  // The old cache goes before the new one is made, so the two need not fit in memory together. If
  // kv_init then fails, the earlier cache is gone as well.
  s->kv.release();
  const int32_t P = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : kMsstDefaultPositions;
  if (!moonshine::kv_init(&s->kv, s->backends.primary, P, T, hp.dec_d_model, hp.dec_n_layers,
                          moonshine::kv_type_for_session(s->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming: KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// The graph is built around s->kv, so ensure_kv_cache must have prepared a cache for the same T
// first.
transcribe_status project_cross(MoonshineStreamingSession* s, const MoonshineStreamingModel& m,
                                const std::vector<float>& rows, int32_t T) {
  const int64_t start = now_us();
  transcribe_status st = new_compute_context(s, kMsstCrossContextBytes, kMsstCrossSteps);
  if (st != TRANSCRIBE_OK) return st;
  StreamingCrossGraph cg = build_cross_kv_graph(s->compute_ctx.get(), m.weights, m.hparams, s->kv, T);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, cg.graph, kMsstCrossSteps)) != TRANSCRIBE_OK) return st;
  // The input tensor has no memory of its own until allocate_graph has run, so the upload cannot
  // move above it.
  ggml_backend_tensor_set(cg.rows, rows.data(), 0, rows.size() * sizeof(float));
  // The time compute_graph reports is dropped, because the whole call, with graph building and
  // upload, is charged to decode_us below.
  int64_t unused_us = 0;
  if (compute_graph(s, cg.graph, kMsstCrossSteps, &unused_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  // Set after the compute has succeeded, so a failed projection leaves decode refusing to start.
  s->kv.cross_filled = true;
  s->decode_us += now_us() - start;
  return TRANSCRIBE_OK;
}

// Each step feeds the newest token and reads the following one from state.next_token, until the
// end token, the repetition guard or the budget stops the loop. Token and segment records are
// appended, not replaced, so the caller must have emptied the session's result. An error or abort
// returns before any text or record is written.
transcribe_status decode(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t T, bool dump,
                         bool partial) {
  const DecodeLoop decode_loop;
  const MoonshineStreamingHParams& hp = m.hparams;
  if (msst_run_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  if (!s->kv.cross_filled) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t start = now_us();
  // A stream decodes many times on one session, so a stop in an earlier partial decode must not
  // mark this transcript.
  s->truncated = s->repetition_stopped = false;
  const int32_t budget = generation_budget(hp, T);
  const int32_t level = partial ? 4 : 2;
  const moonshine::DecoderSpec spec = decoder_spec(m);
  moonshine::DecodeState state{.session = s, .spec = &spec, .T = T};
  std::vector<int32_t> tokens;
  // The start token goes in at position 0 and is not kept in the list; what this step predicts is
  // the first token of the transcript.
  transcribe_status st = moonshine::decode_step(&state, 0, hp.decoder_start_token_id, dump, nullptr);
  if (st != TRANSCRIBE_OK) return st;
  bool ended = state.next_token == hp.eos_token_id;
  if (!ended) tokens.push_back(state.next_token);
  while (!ended) {
    // Tested with the first token already in the list. With a budget of 3 the loop leaves once
    // three tokens are held, without asking whether the end token would come next, so such a
    // transcript counts as truncated.
    if (static_cast<int32_t>(tokens.size()) >= budget) break;
    if (msst_run_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    const char* dump_name = dump && state.n_past == kMsstDumpedStep ? "dec.logits_raw.gen20" : nullptr;
    // The loop never changes state.n_past itself: it relies on decode_step to move it on, so that
    // each token lands one position after the last.
    if ((st = moonshine::decode_step(&state, state.n_past, tokens.back(), false, dump_name)) != TRANSCRIBE_OK) {
      return st;
    }
    // The end token is not stored, so it reaches neither the text nor the token records.
    if (state.next_token == hp.eos_token_id) {
      ended = true;
      break;
    }
    tokens.push_back(state.next_token);
    if (stop_on_repetition(tokens, "moonshine_streaming run", level)) {
      // A repetition stop raises both flags, so a caller that tells the two cases apart must look
      // at repetition_stopped first.
      s->truncated = s->repetition_stopped = true;
      break;
    }
  }
  // Of the ways out of the loop, only the budget leads here; the end token and the repetition
  // guard are ruled out by the test.
  if (!ended && !s->repetition_stopped) {
    s->truncated = true;
    const int32_t P = hp.max_position_embeddings;
    // The message blames the position cap when the budget equals a positive P, and the generation
    // budget otherwise. The token count is read before the trimming call below.
    transcribe_log(msst_level(level),
                   "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; "
                   "the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                   static_cast<int>(tokens.size()), P > 0 && budget == P ? "position cap" : "generation budget",
                   budget);
    trim_repetition_at_budget(tokens, "moonshine_streaming run", level);
  }
  s->decode_us += now_us() - start;
  // An end token on the very first step is a success without a result: has_result, the text and
  // the segments stay as the caller prepared them.
  if (tokens.empty()) return TRANSCRIBE_OK;
  s->raw_text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
  // One leading space at most is dropped, and raw_text keeps it: " hello" becomes "hello", while
  // two spaces would leave one.
  s->text = !s->raw_text.empty() && s->raw_text[0] == ' ' ? s->raw_text.substr(1) : s->raw_text;
  for (int32_t id : tokens) {
    TokenResult t;
    t.id = id;
    t.text = m.vocab.decode(&id, 1);
    // No word records are made on this path, so there is no word to point to.
    t.word_index = -1;
    s->tokens.push_back(std::move(t));
  }
  SegmentResult seg;
  seg.text = s->text;
  seg.n_tokens = static_cast<int32_t>(tokens.size());
  s->segments.push_back(std::move(seg));
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
  return TRANSCRIBE_OK;
}

// The repetition and truncation errors come after decode has stored its result, so with those two
// codes the session still holds the text decoded so far.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  const auto& m = *static_cast<const MoonshineStreamingModel*>(session->model);
  // Done before the first abort check, so a run that stops or fails below does not leave the
  // previous transcript in the session.
  s->reset_result();
  if (msst_run_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  s->mel_us = s->encode_us = s->decode_us = 0;
  const std::vector<float> padded = whole_frames(samples, n_samples, m.hparams.frame_len);
  std::vector<float> frames;
  int32_t T = 0;
  transcribe_status st =
      encode_window(s, m, padded.data(), static_cast<int32_t>(padded.size()), true, &frames, &T);
  if (st != TRANSCRIBE_OK) return st;
  if (T < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The adapted rows stay in s->enc_out, where project_cross reads them. The 0 is the position of
  // the first row; a stream passes its running frame number there instead.
  if ((st = run_adapter(s, m, frames.data(), T, 0, true, &s->enc_out)) != TRANSCRIBE_OK) return st;
  s->t_enc = T;
  if ((st = ensure_kv_cache(s, m, T)) != TRANSCRIBE_OK) return st;
  if (msst_run_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  if ((st = project_cross(s, m, s->enc_out, T)) != TRANSCRIBE_OK) return st;
  if ((st = decode(s, m, T, true, false)) != TRANSCRIBE_OK) return st;
  // Repetition is tested first because decode sets truncated for it too; the other way round it
  // would be reported as plain truncation.
  if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

namespace {

// The batched cache's self rows, and so the tokens an utterance of a batch may take, whatever P.
constexpr int32_t kMsstBatchPositionCap = 2048;

constexpr ComputeSteps kMsstBatchCrossSteps{
    .new_context = "moonshine_streaming run_batch: compute context allocation failed (cross_kv) — out of memory.",
    .new_scheduler = "moonshine_streaming: ggml_backend_sched_new",
    .allocate = "moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory.",
    .compute = "moonshine_streaming run_batch: cross_kv compute"};
constexpr ComputeSteps kMsstBatchStepSteps{
    .new_context = "moonshine_streaming run_batch: compute context allocation failed (step) — out of memory.",
    .new_scheduler = "moonshine_streaming: ggml_backend_sched_new",
    .allocate = "moonshine_streaming run_batch: step graph allocation failed — out of memory.",
    .compute = nullptr};

// Encoder and adapter of one utterance of a batch, without dumps.
transcribe_status msst_batch_memory(MoonshineStreamingSession* s, const MoonshineStreamingModel& m,
                                    const float* samples, int32_t n_samples, moonshine::BatchMemory* it) {
  const std::vector<float> padded = whole_frames(samples, n_samples, m.hparams.frame_len);
  std::vector<float> frames;
  int32_t T = 0;
  transcribe_status st = encode_window(s, m, padded.data(), static_cast<int32_t>(padded.size()), false, &frames, &T);
  if (st != TRANSCRIBE_OK) return st;
  if (T < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The rows go into the utterance's own item rather than s->enc_out, since all of them are needed
  // together once the batch is decoded.
  if ((st = run_adapter(s, m, frames.data(), T, 0, false, &it->rows)) != TRANSCRIBE_OK) return st;
  it->T = T;
  // Set after the last failure return, so a true flag means that both rows and T are filled in.
  // The batch code tests this flag, not the status, to pick what it decodes.
  it->encoded = true;
  return TRANSCRIBE_OK;
}

// The utterances encoded one by one, then decoded together in lock step. Unlike a single run,
// no audio-based generation budget applies: the batched cache's positions are the only cap.
transcribe_status msst_run_batch_graphs(MoonshineStreamingSession* s, const MoonshineStreamingModel& m,
                                        const float* const* samples, const int32_t* n_samples, int32_t B) {
  const MoonshineStreamingHParams& hp = m.hparams;
  dump_init();
  const int64_t encode_start = now_us();
  std::vector<moonshine::BatchMemory> items(static_cast<size_t>(B));
  int32_t T_max = 0, n_encoded = 0;
  for (int32_t b = 0; b < B; ++b) {
    // This return comes before s->utterances is cleared, so an abort here leaves that list as it
    // was.
    if (msst_run_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    moonshine::BatchMemory& it = items[static_cast<size_t>(b)];
    // A null or empty utterance is passed over, and its result later reports the status its item
    // was created with.
    if (samples[b] == nullptr || n_samples[b] <= 0) continue;
    // An utterance that cannot be encoded (one past the adapter's positions, say) fails alone,
    // with the status its own run would give.
    it.status = msst_batch_memory(s, m, samples[b], n_samples[b], &it);
    if (!it.encoded) continue;
    T_max = std::max(T_max, it.T);
    ++n_encoded;
  }
  const int64_t encode_us = now_us() - encode_start;
  s->utterances.clear();
  // With nothing to decode the batch still succeeds, with one result per input carrying its own
  // status. The early return also keeps n_encoded above zero for the divisions below.
  if (n_encoded == 0) {
    for (const moonshine::BatchMemory& it : items) s->utterances.emplace_back().status = it.status;
    return TRANSCRIBE_OK;
  }
  const int32_t P = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : kMsstDefaultPositions;
  // For example, P = 4096 gives a cap of 2048, and P = 512 stays at 512.
  const int32_t C = std::min(P, kMsstBatchPositionCap);
  const moonshine::DecoderSpec spec = decoder_spec(m);
  // The batch holds a pointer to the local spec, so spec must live until decode_in_lock_step has
  // returned.
  const moonshine::LockStepBatch batch{
      .spec = &spec,
      .memory_name = names::kEncoderInAdapted,
      .n_ctx = C,
      .initial_window = moonshine::initial_batch_window(C),
      .max_tokens = C,
      .start_token = hp.decoder_start_token_id,
      .eos_token = hp.eos_token_id,
      .cross_steps = &kMsstBatchCrossSteps,
      .step_steps = &kMsstBatchStepSteps,
      .cache_failure = "moonshine_streaming run_batch: batched KV cache allocation failed — out of memory."};
  const int64_t decode_start = now_us();
  moonshine::LockStepOutcome outcome;
  transcribe_status st = moonshine::decode_in_lock_step(s, batch, items, &outcome);
  // A failure of the shared decode fails the whole batch, and the utterance list has already been
  // emptied by then.
  if (st != TRANSCRIBE_OK) return st;
  const int64_t decode_us = now_us() - decode_start;
  int32_t n_capped = 0;
  for (int32_t b = 0; b < B; ++b) {
    if (!items[static_cast<size_t>(b)].encoded) continue;
    const uint8_t stop = outcome.stops[static_cast<size_t>(b)];
    // Budget and repetition stops both raise the session's flag, but n_capped counts budget stops
    // alone, because the warning speaks of the position cap.
    if (stop != kStopEnded) s->truncated = true;
    n_capped += stop == kStopBudget;
  }
  if (n_capped > 0) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                   "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
                   "See transcribe_capabilities.max_audio_ms.",
                   n_capped, B, C);
  }
  for (int32_t b = 0; b < B; ++b) {
    // One result is appended per input, skipped ones included, so index b means the same utterance
    // in samples and in s->utterances.
    UtteranceResult& r = s->utterances.emplace_back();
    const moonshine::BatchMemory& it = items[static_cast<size_t>(b)];
    if (!it.encoded) {
      r.status = it.status;
      continue;
    }
    moonshine::store_text(&r, m.vocab, outcome.tokens[static_cast<size_t>(b)]);
    const uint8_t stop = outcome.stops[static_cast<size_t>(b)];
    // The text is stored before the status is chosen, so an utterance that was cut short keeps
    // what was decoded.
    r.status = stop == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION
               : stop == kStopBudget   ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                       : TRANSCRIBE_OK;
    // The shared times are split evenly: 900 µs over 3 encoded utterances is 300 each, however
    // long each one was. Time spent on failed encodes is part of the sum.
    r.encode_us = encode_us / n_encoded;
    r.decode_us = decode_us / n_encoded;
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   B, T_max, outcome.window, C, static_cast<double>(encode_us) / 1000.0, B,
                   static_cast<double>(decode_us) / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params) {
  return run_utterances_serial(session, samples, n_samples, n_utterances,
                               [&](const float* one, int32_t n) { return run(session, one, n, params); });
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params) {
  // Only the arrays and the count are checked here; a single null or empty utterance is judged by
  // itself further down and does not fail the batch at this point.
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances < 1 ||
      session->model == nullptr || session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Accelerators decode the batch in lock step; the CPU (and a dump, which wants the plainest
  // path) runs the utterances one after another through the offline run.
  const auto& m = *static_cast<const MoonshineStreamingModel*>(session->model);
  // The choice also decides the cap on output: the serial path uses the audio-based generation
  // budget, the lock step one the cache positions, so the same audio can be cut at different
  // lengths.
  if (!moonshine::use_step_graphs(m.selection) || n_utterances == 1 || dump_enabled()) {
    return run_batch_serial(session, samples, n_samples, n_utterances, params);
  }
  return msst_run_batch_graphs(static_cast<MoonshineStreamingSession*>(session), m, samples, n_samples, n_utterances);
}

}  // namespace transcribe::moonshine_streaming
