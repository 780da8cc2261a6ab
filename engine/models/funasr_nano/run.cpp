// The funasr_nano runs: one utterance (front end, encoder, adaptor, chat prompt, prefill with the
// audio spliced in, greedy steps) and a batch (front ends in parallel, encoders one after
// another, one batched prefill and lock-step decoding), or the batch one utterance at a time.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/funasr_nano/decoder.h"
#include "engine/models/funasr_nano/encoder.h"
#include "engine/models/funasr_nano/model.h"
#include "engine/models/funasr_nano/prompt.h"

namespace transcribe::funasr_nano {
namespace {

// Sizes handed to reset_compute_context just before the matching graph is built. The batch graphs
// get twice the single-run sizes.
constexpr int32_t kPrefillCtxMiB = 16;
constexpr int32_t kStepCtxMiB = 8;
constexpr int32_t kBatchPrefillCtxMiB = 32;
constexpr int32_t kBatchStepCtxMiB = 16;
// The prompt's fixed text (48) and the shortest output (256) the context must leave room for.
constexpr int32_t kReserve = 304;
// This is the 256 counted inside kReserve (48 + 256 = 304), so the two constants have to change
// together.
constexpr int32_t kMinOutput = 256;
constexpr const char* kRunLabel = "funasr_nano run";
constexpr const char* kBatchLabel = "funasr_nano run_batch";

// While this is false, run_batch sends a dumping batch down the serial path. It is atomic because
// the setter may be called from a thread other than the one running a batch.
std::atomic<bool> g_batched_dumps{false};

// Polls the caller's callback and records a positive answer on the session. Without a callback it
// reports false, so callers need no check of their own.
bool aborted(transcribe_session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

const char* language_of(const transcribe_run_params* params) { return params != nullptr ? params->language : nullptr; }
// Any switch value other than ON, and null params, count as off; the prompt then carries the
// no-normalisation wording.
bool itn_of(const transcribe_run_params* params) { return params != nullptr && params->itn == TRANSCRIBE_SWITCH_ON; }

// The smallest power of two from 1024 up holding n positions (not capped by the context).
int32_t pow2_positions(int32_t n) { return speech_lm::kv_size_pow2(n, std::numeric_limits<int32_t>::max()); }

speech_lm::KvShape kv_shape(const FunAsrNanoSession* s, const Hparams& hp) {
  return speech_lm::kv_shape_of(hp, cache_type_for(s->kv_type));
}

// The session's single-lane cache holding at least n positions, cleared.
transcribe_status ensure_kv(FunAsrNanoSession* s, const FunAsrNanoModel* m, int32_t n) {
  return speech_lm::ensure_run_kv_cache(s->kv_cache, m->backend, n, kv_shape(s, m->hparams), names::kArchitecture);
}

// The generated ids without one trailing end token, as text.
std::string transcript_text(const FunAsrNanoModel* m, std::vector<int32_t> ids) {
  // ids is a copy, so dropping the end token leaves the caller's list whole. The empty check comes
  // first because back() on an empty vector is undefined.
  if (!ids.empty() && ids.back() == m->hparams.eos_id) ids.pop_back();
  return m->vocab.decode(ids.data(), static_cast<int64_t>(ids.size()));
}

int64_t duration_ms(const FunAsrNanoModel* m, int32_t n_samples) {
  const int32_t rate = m->frontend->config().sample_rate;
  // The widening comes before the multiplication: in 32 bits, samples * 1000 would overflow past
  // 2,147,483 samples, about 134 seconds at 16000 Hz. With that rate 48000 samples give 48000 *
  // 1000 / 16000 = 3000 ms. A rate of 0 or less yields 0 instead of a division by zero.
  return rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0;
}

// The one-segment result of a transcript: no tokens, words or language.
void fill_result(UtteranceResult* r, const std::string& text, int64_t t1_ms) {
  r->text = r->raw_text = text;
  r->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r->has_result = true;
  r->segments.clear();
  SegmentResult seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = t1_ms;
  r->segments.push_back(std::move(seg));
}

// A dump of the eighth step's logits under the name the prefill's dumps are compared with.
void dump_gen8(void* /*user*/, int32_t step, const speech_lm::Step& g) {
  if (step == 7 && dump_enabled() && g.logits != nullptr) dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
}

}  // namespace

// Takes one utterance from samples to text on the session. The prefill graph and the step graph
// are built one after the other in the same compute context, so whatever is needed from the first
// is copied out before the second reset; the key/value cache carries the prompt over to the steps.
// A run stopped by repetition or by its token budget still stores its text and returns an error
// code beside it.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<FunAsrNanoSession*>(session);
  const auto* m = static_cast<const FunAsrNanoModel*>(session->model);
  if (!m->frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const Hparams& hp = m->hparams;
  // Polled before reset_result, so a run cancelled at this point leaves the earlier result in
  // place.
  if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  s->reset_result();

  int32_t n_audio = 0;
  // The audio is encoded before any prompt work because its token count decides how much room the
  // hot words get. The rows stay in s->adaptor_out until the prefill reads them.
  if (transcribe_status st = encode_audio(s, m, samples, n_samples, &n_audio); st != TRANSCRIBE_OK) return st;
  const int32_t context = effective_context(s, hp);
  ContextTokens hotwords;
  // The hot words may use what the audio and the reserve leave over: with a context of 2048 and
  // 500 audio tokens that is 2048 - 500 - 304 = 1244 tokens.
  if (transcribe_status st = build_hotword_context(m->vocab, params, context - n_audio - kReserve, kRunLabel, &hotwords);
      st != TRANSCRIBE_OK) {
    return st;
  }
  std::vector<int32_t> prompt;
  int32_t audio_start = 0;
  if (transcribe_status st = build_prompt_tokens(m->vocab, m->chat.im_start, m->chat.im_end, hotwords.vocabulary_text,
                                                 language_of(params), itn_of(params), n_audio, &prompt, &audio_start);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const int32_t t_prompt = static_cast<int32_t>(prompt.size());
  // kReserve only estimates the fixed text, so the real prompt length is checked again here. With
  // a context of 2048 the longest accepted prompt is 2048 - 256 = 1792 tokens, audio placeholders
  // included.
  if (context < t_prompt + kMinOutput) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "funasr_nano run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                   "within the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                   "or split it into segments.",
                   n_audio, t_prompt - n_audio, context, t_prompt + kMinOutput);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  // The budget depends on the audio's length, with the positions left after the prompt as its last
  // argument. The check above guarantees that this room is at least kMinOutput.
  const int32_t max_new =
      speech_lm::generation_budget(n_audio, m->context_budget.audio_ms_per_token, kMinOutput, context - t_prompt);
  // The power of two may exceed the context, so the cache request is capped separately. A prompt
  // of 700 and a budget of 500 need 1200 positions, which round up to 2048; a context of 1500 then
  // asks for a cache of 1500.
  const int32_t p2 = pow2_positions(t_prompt + max_new);
  if (transcribe_status st = ensure_kv(s, m, std::min(p2, context)); st != TRANSCRIBE_OK) return st;

  const int64_t t_decode = now_us();
  if (reset_compute_context(s, kPrefillCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const bool dumping = dump_enabled();
  const uint32_t flags = (s->decoder_flash ? kPrefillFlash : 0u) | (dumping ? 0u : kPrefillLastRowOnly);
  const speech_lm::Prefill pg = build_decoder_prefill_graph(s->compute_ctx.get(), m->weights, *m, s->kv_cache, t_prompt,
                                                            n_audio, audio_start,
                                                            t_prompt - audio_start - n_audio, flags);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const std::pair<const ggml_tensor*, const char*> prefill_dumps[] = {
      {pg.token_emb, "decoder"},  {pg.audio_injected, "dec.audio_injected"}, {pg.block0, "dec.block.0"},
      {pg.block_last, "dec.block.last"}, {pg.before_head, "decoder"}, {pg.logits, "decoder.logits.prefill"}};
  if (dumping) {
    for (const auto& [t, label] : prefill_dumps) {
      // This has to happen before allocate_graph: ggml reuses the memory of intermediate tensors
      // that are not outputs, and the dumps read these only after the compute. Tensors the builder
      // left null are skipped.
      if (t != nullptr) ggml_build_forward_expand(pg.graph, dump_mark_output(const_cast<ggml_tensor*>(t)));
    }
  }
  const ComputeSteps psteps{.new_scheduler = "funasr_nano run: ggml_backend_sched_new",
                            .compute = "funasr_nano run: prefill graph compute"};
  // The input tensors have no memory until the graph is allocated, so the tensor_set calls have to
  // stay below this step.
  if (transcribe_status st = allocate_graph(s, pg.graph, psteps); st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "funasr_nano run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.",
                     t_prompt);
    }
    return st;
  }
  std::vector<int32_t> positions(static_cast<size_t>(t_prompt));
  // The prompt fills the cache from its start, so its positions are simply 0 to t_prompt - 1.
  for (int32_t i = 0; i < t_prompt; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  // The audio input can be null, in which case there is nothing to splice in. Otherwise the rows
  // replace the placeholder ids that begin at audio_start.
  if (pg.audio != nullptr) set_f32(pg.audio, s->adaptor_out);  // the first n_audio rows
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const std::vector<ggml_fp16_t> mask = speech_lm::causal_mask(t_prompt);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  int64_t prefill_us = 0;
  if (transcribe_status st = compute_graph(s, pg.graph, psteps, &prefill_us); st != TRANSCRIBE_OK) return st;
  // Set only after a successful compute, so a failed prefill does not mark the cache rows as
  // filled. The first decoding step then writes at position t_prompt.
  s->kv_cache.n_past = s->kv_cache.n_cached = t_prompt;
  // The dumps are taken now because the tensors belong to the compute context that is reset for
  // the step graph.
  if (dumping) {
    for (const auto& [t, label] : prefill_dumps) {
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, label);
    }
  }
  // The logits are copied to host memory for the same reason: pg.logits does not outlive the next
  // reset_compute_context.
  std::vector<float> logits(static_cast<size_t>(ggml_nelements(pg.logits)));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
  // The lowest id among equal maxima.
  std::vector<int32_t> tokens{static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin())};

  // The cache may be larger than this run asked for, or smaller than p2 when the context capped
  // it, so the step graph takes the lesser. With p2 at 1024 and a capacity of 4096 it covers 1024
  // positions; with p2 at 2048 and a capacity of 1500 it covers 1500.
  const int32_t n_step = std::min(p2, s->kv_cache.capacity);
  // From here on pg and its tensors are invalid. The first token is already in tokens and the
  // prompt's keys and values are in s->kv_cache, which is all the steps need.
  if (reset_compute_context(s, kStepCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const speech_lm::Step sg =
      build_decoder_step_graph(s->compute_ctx.get(), m->weights, *m, s->kv_cache, n_step, s->decoder_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate_graph(s, sg.graph, {.new_scheduler = "funasr_nano run: ggml_backend_sched_new"});
      st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "funasr_nano step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.");
    }
    return st;
  }
  set_session_threads(s);
  const speech_lm::GreedyHooks hooks{.after_step = &dump_gen8, .compute_step = "funasr_nano run: step graph compute"};
  speech_lm::DecodeResult dr;
  const int64_t t_steps = now_us();
  // tokens enters with one entry, the prefill's choice, and decoding goes on from position
  // t_prompt. The prompt itself is never part of the list, so transcript_text can decode it whole.
  if (transcribe_status st = speech_lm::greedy_decode(s, s->sched.get(), sg, t_prompt, n_step, hp.eos_id, max_new,
                                                      kRunLabel, tokens, &dr, &hooks);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->prefill_us = prefill_us;
  s->prompt_tokens = t_prompt;
  s->steps_us = now_us() - t_steps;
  s->steps = dr.steps;
  // A repetition stop sets both flags, a budget stop only truncated. An ordinary end token leaves
  // both untouched.
  if (dr.stop == speech_lm::DecodeStop::repetition) s->truncated = s->repetition_stopped = true;
  if (dr.stop == speech_lm::DecodeStop::budget) s->truncated = true;

  UtteranceResult r;
  fill_result(&r, transcript_text(m, tokens), duration_ms(m, n_samples));
  s->text = r.text;
  s->raw_text = r.raw_text;
  s->timestamp_kind = r.timestamp_kind;
  s->segments = r.segments;
  // This model yields plain text with one segment, so the per-token, per-word and language fields
  // are emptied to match.
  s->tokens.clear();
  s->words.clear();
  s->language.clear();
  s->has_result = true;
  // Covers everything since the prompt was ready, the prefill and the building of both graphs
  // included, while steps_us covers only the greedy loop.
  s->decode_us = now_us() - t_decode;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "funasr_nano perf: frontend=%.1fms encoder=%.1fms prefill=%.1fms (T_prompt=%d, audio=%d) "
                   "steps=%d in %.1fms",
                   s->mel_us / 1000.0, s->encode_us / 1000.0, prefill_us / 1000.0, t_prompt, n_audio, dr.steps,
                   s->steps_us / 1000.0);
  }
  // Repetition has to be tested first, because it sets truncated as well and would otherwise be
  // reported as plain truncation. The text was stored above, so it can be read after either error.
  if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

void set_batched_dumps_for_testing(bool on) { g_batched_dumps.store(on); }

// Calls run once per utterance with the same params. It is also the fallback of run_batch, which
// gives each utterance its own hot-word budget, cache size and generation budget.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  return run_utterances_serial(session, samples, n_samples, n, [&](const float* x, int32_t count) {
    return run(session, x, count, params);
  });
}

namespace {

// One utterance's path through run_batch; its index is also its lane in the batched graphs. ok
// becomes true only once features, encoding, prompt and length check have all succeeded. Until
// then status holds the error to report, by default an invalid argument; for an ok item append_all
// derives the status from stop instead.
struct BatchItem {
  bool ok = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> features;
  int32_t n_frames = 0;
  int32_t n_audio = 0;
  std::vector<float> audio;  // n_audio rows of hidden_size
  std::vector<int32_t> prompt;
  int32_t first = 0;
  std::vector<int32_t> tokens;
  uint8_t stop = kStopEnded;
};

// The batched prefill of the ok items, each padded to t_max rows, into s->kv_cache_batched;
// each item's first token is its last prompt row's arg-max.
transcribe_status prefill_batched(FunAsrNanoSession* s, const FunAsrNanoModel* m, std::vector<BatchItem>& items,
                                  int32_t t_max, int32_t a_max, int32_t audio_start) {
  const int32_t n = static_cast<int32_t>(items.size());
  const size_t H = static_cast<size_t>(m->hparams.dec_hidden_size);
  if (reset_compute_context(s, kBatchPrefillCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // The audio width is kept at 1 or more, so the graph gets a valid dimension even when no item
  // has audio rows.
  const speech_lm::PrefillBatched pg = build_decoder_prefill_graph_batched(
      s->compute_ctx.get(), m->weights, *m, s->kv_cache_batched, t_max, std::max(a_max, 1), n, s->decoder_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const ComputeSteps steps{.new_scheduler = "funasr_nano run_batch: ggml_backend_sched_new",
                           .allocate = "funasr_nano run_batch: prefill graph allocation",
                           .compute = "funasr_nano run_batch: prefill graph compute"};
  if (transcribe_status st = allocate_graph(s, pg.graph, steps); st != TRANSCRIBE_OK) return st;
  // Lanes of failed items are passed as inactive rather than removed, which keeps lane k equal to
  // utterance k. The lanes point into items, so the vector must not be resized while the inputs
  // are set.
  speech_lm::set_prefill_batched_inputs(pg, t_max, n, static_cast<int32_t>(H), [&](int32_t k) {
    const BatchItem& it = items[static_cast<size_t>(k)];
    return speech_lm::PrefillLane{
        .active = it.ok, .prompt = &it.prompt, .audio = it.audio.data(), .n_audio = it.n_audio, .audio_start = audio_start};
  });
  int64_t unused_us = 0;
  if (transcribe_status st = compute_graph(s, pg.graph, steps, &unused_us); st != TRANSCRIBE_OK) return st;
  if (dump_enabled()) dump_tensor(ggml_get_name(pg.logits), pg.logits, "decoder.logits.prefill");
  const std::vector<int32_t> first = speech_lm::prefill_batched_first(pg, n);
  // The first tokens are stored in items because the caller resets the compute context, and with
  // it pg, before it starts decoding.
  for (int32_t k = 0; k < n; ++k) items[static_cast<size_t>(k)].first = first[static_cast<size_t>(k)];
  return TRANSCRIBE_OK;
}

}  // namespace

// Works in phases: front ends in parallel, encoders in turn, one padded prefill, then decoding
// with one lane per utterance. The three fallbacks to the serial path all come before the first
// result is appended, so no utterance is reported twice. A bad utterance loses only its own
// result, but a failure in a shared graph ends the whole batch.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<FunAsrNanoSession*>(session);
  const auto* m = static_cast<const FunAsrNanoModel*>(session->model);
  if (!m->frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  // Dumping takes the serial path: lock-step lanes would write one another's tensors.
  if (!s->decoder_flash || n == 1 || (dump_enabled() && !g_batched_dumps.load())) {
    return run_batch_serial(session, samples, n_samples, n, params);
  }
  const Hparams& hp = m->hparams;
  const int32_t context = effective_context(s, hp);
  const size_t H = static_cast<size_t>(hp.dec_hidden_size);
  ContextTokens hotwords;
  // The hot words are fitted once for the whole batch, before any audio length is known. On
  // failure the serial path builds them per utterance and reports the status through run.
  if (build_hotword_context(m->vocab, params, context - kReserve, kBatchLabel, &hotwords) != TRANSCRIBE_OK) {
    return run_batch_serial(session, samples, n_samples, n, params);
  }
  const int32_t hotword_tokens = static_cast<int32_t>(hotwords.vocabulary_ids.size() + hotwords.prompt_ids.size());

  std::vector<BatchItem> items(static_cast<size_t>(n));
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_thread_count(8);
  int64_t mel_us = now_us();
  // The workers share one front end, so its compute has to allow concurrent calls; each writes
  // only its own item. A null or empty input keeps n_frames at 0, and the encoder loop below
  // passes over it without failing the others.
  run_parallel(n, threads, [&](int32_t k) {
    BatchItem& it = items[static_cast<size_t>(k)];
    if (samples[k] == nullptr || n_samples[k] <= 0) return true;
    const int32_t frames = m->frontend->compute(samples[k], static_cast<size_t>(n_samples[k]), it.features);
    if (frames > 0) it.n_frames = frames;
    return true;
  });
  mel_us = now_us() - mel_us;

  int64_t enc_us = 0;
  int32_t t_max = 0, a_max = 0, audio_start = 0;
  for (int32_t k = 0; k < n; ++k) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    BatchItem& it = items[static_cast<size_t>(k)];
    if (it.n_frames <= 0) continue;
    // The swap lends the item's features to the session without copying them. The second swap
    // gives the session its own buffer back and comes before the status check, so a failed encode
    // restores it too.
    s->features.swap(it.features);
    const transcribe_status est = encode_features(s, m, it.n_frames, &enc_us);
    s->features.swap(it.features);
    // The item stays not ok and keeps its default status, which append_all reports for this
    // utterance.
    if (est != TRANSCRIBE_OK) continue;
    it.n_audio = audio_token_count(hp, it.n_frames);
    // adaptor_out is reused by the next utterance, so this one's rows are copied out now: n_audio
    // rows of H floats from the front.
    it.audio.assign(s->adaptor_out.begin(), s->adaptor_out.begin() + static_cast<ptrdiff_t>(it.n_audio * H));
    // Hot words that fitted the empty context may not fit beside this audio. With a context of
    // 2048 and 300 audio tokens the room is 2048 - 304 - 300 = 1444, so a list of 1500 tokens
    // sends the whole batch to the serial path, where the list is fitted to each utterance.
    if (std::max(context - kReserve - it.n_audio, 0) < hotword_tokens) {
      return run_batch_serial(session, samples, n_samples, n, params);
    }
    // audio_start is one variable for all items: the text before the audio is built from the same
    // hot words, language and switch each time, so the offset is the same.
    if (build_prompt_tokens(m->vocab, m->chat.im_start, m->chat.im_end, hotwords.vocabulary_text, language_of(params),
                            itn_of(params), it.n_audio, &it.prompt, &audio_start) != TRANSCRIBE_OK) {
      continue;
    }
    const int32_t len = static_cast<int32_t>(it.prompt.size());
    // The same limit as in run, but here it rejects only this utterance and the batch goes on.
    if (context < len + kMinOutput) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "funasr_nano run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave "
                     "no room for output within the %d-token context (need %d). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it.",
                     k, it.n_audio, len - it.n_audio, context, len + kMinOutput);
      it.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    it.ok = true;
    // Only accepted items reach the maxima, so a rejected long utterance does not widen the
    // padding of the others.
    t_max = std::max(t_max, len);
    a_max = std::max(a_max, it.n_audio);
  }
  int32_t valid = 0;
  for (const BatchItem& it : items) valid += it.ok ? 1 : 0;
  // Appends one result per input, in input order, failed ones included. The shared phase times are
  // split evenly over the valid items: 300 ms of front-end time over 3 valid utterances is
  // reported as 100 ms each.
  const auto append_all = [&](int64_t decode_us) {
    const int32_t c = std::max(valid, 1);
    for (int32_t k = 0; k < n; ++k) {
      BatchItem& it = items[static_cast<size_t>(k)];
      UtteranceResult r;
      r.status = it.status;
      if (it.ok) {
        fill_result(&r, transcript_text(m, it.tokens), duration_ms(m, n_samples[k]));
        r.status = it.stop == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                   : it.stop == kStopBudget   ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                              : TRANSCRIBE_OK;
        // One cut-off utterance is enough to mark the whole session as truncated.
        if (it.stop != kStopEnded) s->truncated = true;
        r.mel_us = mel_us / c;
        r.encode_us = enc_us / c;
        r.decode_us = decode_us / c;
      }
      s->utterances.push_back(std::move(r));
    }
  };
  // With no lane to decode the call still succeeds; the errors are in the individual results.
  if (valid == 0) {
    append_all(0);
    return TRANSCRIBE_OK;
  }

  // All lanes share one budget, taken from the longest audio and the room behind the longest
  // prompt. A short utterance may therefore generate as many tokens as the longest one.
  const int32_t max_new =
      speech_lm::generation_budget(a_max, m->context_budget.audio_ms_per_token, kMinOutput, context - t_max);
  // A t_max of 900 and a budget of 300 need 1200 positions, which round up to 2048 and are then
  // capped at the context.
  const int32_t n_kv = std::min(pow2_positions(t_max + max_new), context);
  // The recorded shape is cleared before the cache is touched, so a failed allocation does not
  // leave the old lane count and length standing for a cache that may be gone.
  s->batched_n_utterances = s->batched_n_ctx = 0;
  if (transcribe_status st = speech_lm::ensure_batch_kv_cache(s->kv_cache_batched, m->backend, n_kv, n, kv_shape(s, hp),
                                                             names::kArchitecture);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->batched_n_utterances = n;
  s->batched_n_ctx = n_kv;
  if (transcribe_status st = prefill_batched(s, m, items, t_max, a_max, audio_start); st != TRANSCRIBE_OK) return st;

  // The prefill's first tokens are already in items, so its graph can be dropped here.
  if (reset_compute_context(s, kBatchStepCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const speech_lm::Step sg =
      build_decoder_step_graph_batched(s->compute_ctx.get(), m->weights, *m, s->kv_cache_batched, n_kv, n,
                                       s->decoder_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate_graph(s, sg.graph,
                                            {.new_scheduler = "funasr_nano run_batch: ggml_backend_sched_new",
                                             .allocate = "funasr_nano run_batch: step graph allocation"});
      st != TRANSCRIBE_OK) {
    return st;
  }
  set_session_threads(s);
  speech_lm::StepLanes lanes(n);
  for (int32_t k = 0; k < n; ++k) {
    const BatchItem& it = items[static_cast<size_t>(k)];
    // Each lane goes on from its own prompt length, not from the padded t_max. Failed items enter
    // as not ok but keep their place.
    lanes.after_prefill(k, it.ok, it.prompt.size(), it.first, it.first);
  }
  CausalDecodeTiming timing;
  std::vector<uint8_t> stops;
  if (transcribe_status st = speech_lm::decode_lanes(s, sg, n_kv, hp.eos_id, max_new, lanes, &timing, &stops);
      st != TRANSCRIBE_OK) {
    return st;
  }
  for (int32_t k = 0; k < n; ++k) {
    // The tokens are moved out of the lanes into the items, where append_all reads them, so this
    // loop has to run first.
    items[static_cast<size_t>(k)].tokens = std::move(lanes.tokens[static_cast<size_t>(k)]);
    items[static_cast<size_t>(k)].stop = stops[static_cast<size_t>(k)];
  }
  // The decode time reported here is that of decode_lanes, whereas run also counts its prefill.
  append_all(timing.elapsed_us);
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "funasr_nano run_batch: n=%d valid=%d n_kv=%d steps=%d frontends=%.1fms encoders=%.1fms "
                   "steps=%.1fms",
                   n, valid, n_kv, timing.n_computes, mel_us / 1000.0, enc_us / 1000.0, timing.elapsed_us / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano
