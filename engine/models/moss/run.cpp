// The moss runs: one utterance (chunks of log-mel through the encoder, the adaptor, the prompt
// with its time markers and tail, a one-shot or chunked prefill, greedy steps, the transcript
// parsed into turns) and a batch (each utterance encoded on its own, one batched prefill and
// lock-step decoding), or the batch one utterance at a time.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/speech_lm.h"
#include "engine/decoding/token_scoring.h"
#include "engine/models/moss/decoder.h"
#include "engine/models/moss/encoder.h"
#include "engine/models/moss/model.h"
#include "engine/models/moss/names.h"
#include "engine/models/moss/profile.h"
#include "engine/models/moss/prompt.h"
#include "engine/models/moss/transcript.h"

namespace transcribe::moss {
namespace {

constexpr const char* kRunLabel = "moss run";
// Megabytes handed to reset_graph_context before each graph is built. The batched graphs get twice
// the room of their single-utterance counterparts, 32 against 16 and 16 against 8.
constexpr size_t kPrefillContextMiB = 16;
constexpr size_t kStepContextMiB = 8;
constexpr size_t kBatchPrefillContextMiB = 32;
constexpr size_t kBatchStepContextMiB = 16;

// With tensor dumping on, a batch normally falls back to the serial path; setting this flag lets
// it stay batched. It guards no other data, so relaxed loads and stores are enough.
std::atomic<bool> g_batched_dumps{false};

// The profiler's callback on the session's scheduler for as long as the run lasts: the profile
// lives in the run, so the callback must never outlive it.
class ProfileScope {
 public:
  // A null profile turns the scope into a no-op: watch installs nothing and the destructor removes
  // nothing, so callers need no branch of their own.
  ProfileScope(MossSession* s, RunProfile* p) : s_(s), p_(p) {}
  ~ProfileScope() {
    if (p_ != nullptr && s_->sched != nullptr) ggml_backend_sched_set_eval_callback(s_->sched.get(), nullptr, nullptr);
  }
  // A copy would remove the callback when it dies, while the first scope still expects its phase
  // to be measured.
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

  // Directs the operator timings that follow into one phase, replacing the phase watched before.
  // Without a scheduler the call does nothing, so run creates the scheduler first when profiling.
  void watch(OpProfile* phase) {
    if (p_ != nullptr && s_->sched != nullptr) {
      ggml_backend_sched_set_eval_callback(s_->sched.get(), &profile_eval_callback, phase);
    }
  }

 private:
  MossSession* s_;
  RunProfile* p_;
};

// The session's single-lane cache holding at least `capacity` positions, cleared.
transcribe_status ensure_cache(MossSession* s, const MossModel& m, int32_t capacity) {
  // A larger cache left by an earlier run is kept: one of 4096 positions serves a request for
  // 1000. The actual size must therefore be read from kv.capacity, not from the number asked for.
  if (s->kv.k != nullptr && s->kv.capacity >= capacity) {
    ggml_backend_buffer_clear(s->kv.buffer.get(), 0);
    s->kv.n_past = s->kv.n_cached = 0;
    return TRANSCRIBE_OK;
  }
  const Hparams& hp = m.hparams;
  s->kv.release();
  if (!causal_lm::kv_init(s->kv, m.backend, capacity, hp.head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                          cache_type_for(s->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", capacity);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// The whole prompt in one graph; the last row's logits into *logits.
transcribe_status prefill_once(MossSession* s, const MossModel& m, const std::vector<int32_t>& prompt,
                               const std::vector<float>& audio_rows, const std::vector<float>& keep, bool dumping,
                               std::vector<float>* logits, int64_t* compute_us) {
  const int32_t T = static_cast<int32_t>(prompt.size());
  if (reset_graph_context(s, kPrefillContextMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_context* ctx = s->compute_ctx.get();
  // The graph and its tensors live in compute_ctx, so g is valid only until the next
  // reset_graph_context on this session.
  const speech_lm::Prefill g = build_decoder_prefill_graph(ctx, m, s->kv, T, s->decoder_use_flash, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const std::pair<ggml_tensor*, const char*> taps[] = {
      {g.token_emb, "dec.token_emb"},   {g.audio_injected, "dec.audio_injected"}, {g.block0, "dec.block.0"},
      {g.block_last, "dec.block.last"}, {g.before_head, "dec.out_before_head"},   {g.logits, "dec.logits_raw"}};
  // The taps join the graph before it is allocated, because the scheduler assigns memory from the
  // finished graph. Taps the builder left null are skipped here and again when dumping.
  if (dumping) {
    for (const auto& [t, tag] : taps) {
      if (t != nullptr) ggml_build_forward_expand(g.graph, dump_mark_output(t));
    }
  }
  if (transcribe_status st = allocate_graph(s, g.graph, {.new_scheduler = "moss run: ggml_backend_sched_new"});
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Input data can be written only from here on, since the tensors have no memory before
  // allocate_graph has succeeded.
  std::vector<int32_t> positions(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
  // The mask grows with the square of the prompt: 2000 rows need 4,000,000 half floats, about 8
  // MB. Longer prompts are instead split by chunked_prefill.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
  causal_lm::prefill_mask(mask.data(), T, T, 0);
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  set_f32(g.audio, audio_rows);
  set_f32(g.keep_mask, keep);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  if (compute_graph(s, g.graph, {}, compute_us) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss run: prefill compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The counts move only after a successful compute, so a failed prefill leaves the cache marked
  // as empty.
  s->kv.n_past = s->kv.n_cached = T;
  if (dumping) {
    for (const auto& [t, tag] : taps) {
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, tag);
    }
  }
  // Copied to host memory because the step graph is built next in the same context, after which
  // g.logits no longer exists.
  logits->resize(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits->data(), 0, ggml_nbytes(g.logits));
  return TRANSCRIBE_OK;
}

// The logits of the step taken when eight tokens have been generated, for comparing a run's
// decode with another implementation's.
void dump_gen8(void*, int32_t step, const speech_lm::Step& g) {
  // The prefill yields the first token and steps 0 to 6 add seven more, so step 7 is the one that
  // starts with eight.
  if (step == 7 && g.logits != nullptr) dump_tensor(names::kDecLogitsGen8, g.logits, "dec.logits_raw.gen");
}

}  // namespace

// Twice the audio tokens but at least 128, plus 128, cut to what the context leaves and never
// negative. 50 audio tokens give 128 + 128 = 256; 500 give 1000 + 128 = 1128; with a context of
// 4096 and a prompt of 3900 those 1128 shrink to 196.
int32_t max_new_tokens(int32_t t_enc, int32_t t_prompt, int32_t n_ctx) {
  return std::max(std::min(std::max(2 * t_enc, 128) + 128, n_ctx - t_prompt), 0);
}

// Encodes the audio, builds the prompt, prefills the cache, then decodes greedily and stores the
// parsed transcript in the session. A truncated or repeating output still leaves its result there
// although the status is an error; the early returns leave before any result is set.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Unchecked casts: the session and its model must both be moss ones.
  auto* s = static_cast<MossSession*>(session);
  const auto& m = *static_cast<const MossModel*>(session->model);
  if (!m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const Hparams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  const bool dumping = dump_enabled();
  const bool perf = env_flag("TRANSCRIBE_PERF_DEBUG");
  RunProfile profile;
  // Declared after the profile, so it is destroyed first and on every return path the callback is
  // gone before the profile it writes to.
  ProfileScope scope(s, perf ? &profile : nullptr);
  // The scheduler must exist before watch is called, or the encoder's operators would go
  // unmeasured on a session's first run.
  if (perf) {
    if (transcribe_status st = ensure_scheduler(s, {.new_scheduler = "moss run: ggml_backend_sched_new"});
        st != TRANSCRIBE_OK) {
      return st;
    }
    scope.watch(&profile.encode);
  }

  int32_t t_enc = 0;
  if (transcribe_status st = encode(s, m, samples, n_samples, true, &s->audio_emb, &t_enc, &s->mel_us, &s->encode_us);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The decode time counts from here, so it covers prompt building, cache set-up and prefill as
  // well as the steps.
  const int64_t t_decode = now_us();
  scope.watch(&profile.decode);

  std::vector<int32_t> prompt, positions;
  // Built with the plain suffix first: its length tells how many tokens are left for hot words.
  build_prompt(hp, t_enc, &prompt, &positions, nullptr);
  const int32_t n_ctx = context_for(s, hp);
  if (params != nullptr && params->n_vocabulary > 0) {
    std::vector<int32_t> tail;
    int32_t hotword_tokens = 0;
    // The budget is what remains of the context after the plain prompt and the generation reserve.
    // If the context were 1000, the prompt 700 and the reserve 256, the hot words could take 44
    // tokens.
    if (transcribe_status st =
            build_hotword_suffix(m.vocab, hp, params, n_ctx - static_cast<int32_t>(prompt.size()) - kGenerationReserve,
                                 &tail, &hotword_tokens);
        st != TRANSCRIBE_OK) {
      return st;
    }
    // The suffix is the last part of the prompt, so cutting off its length removes exactly that
    // part. The audio positions lie before it and stay valid when the new tail is longer.
    prompt.resize(prompt.size() - hp.suffix_tokens.size());
    prompt.insert(prompt.end(), tail.begin(), tail.end());
  }
  // Each embedding row needs one placeholder of its own; with a different count the audio rows
  // could not be filled one to one.
  if (static_cast<int32_t>(positions.size()) != t_enc) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", positions.size(), t_enc);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t T = static_cast<int32_t>(prompt.size());
  // Checked again with the final tail in place. Past this point the context has at least the
  // reserve left, so the budget from max_new_tokens is not cut to zero by a full context.
  if (T + kGenerationReserve > n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moss run: input too long — %d prompt + %d generation exceed the %d-token context.", T,
                   kGenerationReserve, n_ctx);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  const int32_t max_new = max_new_tokens(t_enc, T, n_ctx);
  // Room is taken for the prompt and the whole budget at once, because the cache is not enlarged
  // while decoding.
  if (transcribe_status st = ensure_cache(s, m, kv_capacity_for(T + max_new, n_ctx)); st != TRANSCRIBE_OK) return st;

  const int32_t chunk = prefill_chunk_size();
  std::vector<float> audio_rows, keep;
  fill_audio_inputs(hp.hidden, T, s->audio_emb, positions, &audio_rows, &keep);
  std::vector<float> logits;
  const int64_t t_prefill = now_us();
  int64_t prefill_compute_us = 0;
  // A prompt of exactly the chunk size still goes through in one graph; only a longer one is
  // split.
  if (chunk < T) {
    if (dumping) {
      transcribe_log(TRANSCRIBE_LOG_WARN,
                     "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                     "(per-chunk hidden states have no single-shot counterpart)",
                     T, chunk);
    }
    if (transcribe_status st = chunked_prefill(s, m, prompt, audio_rows, keep, chunk, &logits); st != TRANSCRIBE_OK) {
      return st;
    }
    // The chunked path records wall time for the whole prefill, the single graph below only its
    // compute time, so the two figures are not directly comparable.
    profile.prefill_us = now_us() - t_prefill;
    if (dumping) {
      const int64_t shape[1] = {static_cast<int64_t>(logits.size())};
      dump_host_f32(names::kDecLogits, logits.data(), shape[0], shape, 1, "dec.logits_raw");
    }
  } else {
    if (transcribe_status st = prefill_once(s, m, prompt, audio_rows, keep, dumping, &logits, &prefill_compute_us);
        st != TRANSCRIBE_OK) {
      return st;
    }
    profile.prefill_us = prefill_compute_us;
  }
  s->prefill_us = now_us() - t_prefill;
  // The prefill's last row already predicts the first output token, so decoding starts with one
  // token in hand and the first step feeds it back.
  std::vector<int32_t> tokens{argmax_first(logits.data(), static_cast<int32_t>(logits.size()))};

  // Bounded by the cache's real capacity, which can exceed what this run asked for when an older
  // cache was reused.
  const int32_t n_kv = speech_lm::kv_size_pow2(T + max_new, s->kv.capacity);
  // This discards the prefill graph. One step graph is then built and allocated once, and
  // greedy_decode runs it for all the steps.
  if (reset_graph_context(s, kStepContextMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const speech_lm::Step step = build_decoder_step_graph(s->compute_ctx.get(), m, s->kv, n_kv, s->decoder_use_flash);
  if (step.graph == nullptr || step.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate_graph(s, step.graph, {.new_scheduler = "moss run: ggml_backend_sched_new"});
      st != TRANSCRIBE_OK) {
    return st;
  }
  set_session_threads(s);
  speech_lm::StepTimes times;
  const speech_lm::GreedyHooks hooks{.times = perf ? &times : nullptr,
                                     .after_step = dumping ? &dump_gen8 : nullptr,
                                     .compute_step = "moss step: graph compute"};
  speech_lm::DecodeResult decoded;
  const int64_t t_steps = now_us();
  if (transcribe_status st = speech_lm::greedy_decode(s, s->sched.get(), step, T, n_kv, hp.eos_id, max_new, kRunLabel,
                                                      tokens, &decoded, &hooks);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->steps_us = now_us() - t_steps;
  s->steps = decoded.steps;
  // Each step feeds one token into the cache. A prompt of 100 and 20 steps fill positions 0 to
  // 119; the token chosen last has not been fed back and is not counted.
  s->kv.n_past = s->kv.n_cached = T + decoded.steps;
  // Repetition sets both flags, running out of budget only the first, so the return below can tell
  // them apart.
  if (decoded.stop == speech_lm::DecodeStop::repetition) s->truncated = s->repetition_stopped = true;
  if (decoded.stop == speech_lm::DecodeStop::budget) s->truncated = true;
  // The end token is missing when decoding stopped for another reason, hence the test before it is
  // dropped from the text.
  if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
  const std::string text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
  s->decode_us = now_us() - t_decode;
  if (perf) {
    profile.step_us = times.compute_us;
    for (int64_t v : times.input_us) profile.input_us += v;
    for (int64_t v : times.argmax_us) profile.argmax_us += v;
    print_run_profile(profile, {.mel_us = s->mel_us,
                                .encode_us = s->encode_us,
                                .decode_us = s->decode_us,
                                .decoder_flash = s->decoder_use_flash,
                                .encoder_flash = s->encoder_use_flash,
                                .t_prompt = T,
                                .t_enc = t_enc});
  }
  // Stored before the status is decided, so the caller can still read a transcript that was cut
  // short.
  set_session_result(s, params, text, duration_ms_of(m, n_samples));
  // Tested first, because a repetition has set truncated as well and would otherwise be reported
  // as plain truncation.
  if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

void set_batched_dumps_for_testing(bool on) { g_batched_dumps.store(on, std::memory_order_relaxed); }

// Passes each utterance through run with the same parameters, so it gets its own hot-word budget
// and its own chunked prefill where needed.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                                   int32_t n, const transcribe_run_params* params) {
  return run_utterances_serial(session, samples, n_samples, n,
                               [&](const float* audio, int32_t count) { return run(session, audio, count, params); });
}

namespace {

// One utterance of a batched run.
struct BatchItem {
  // Set only once encoding and the length check have both passed; until then status holds the
  // reason for a failure.
  bool ok = false;
  transcribe_status status = TRANSCRIBE_OK;
  std::vector<float> embeddings;
  int32_t t_enc = 0;
  std::vector<int32_t> prompt;
  std::vector<int32_t> positions;
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  // Holds the first token after the prefill and is replaced by the lane's full output after
  // decoding.
  std::vector<int32_t> tokens;
};

// Why the batch cannot run in lock step (null: it can): the path's switches, a hot-word tail the
// tokenizer refuses, or a prompt that needs chunks or leaves no room for the hot words. The tail
// is left in *tail and its hot-word token count in *hotword_tokens.
const char* serial_reason(MossSession* s, const MossModel& m, const float* const* samples, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params, std::vector<int32_t>* tail,
                          int32_t* hotword_tokens) {
  if (!s->decoder_use_flash) return "flash attention is off";
  if (n == 1) return "one utterance";
  if (dump_enabled() && !g_batched_dumps.load(std::memory_order_relaxed)) return "tensor dumping is on";
  const Hparams& hp = m.hparams;
  const int32_t n_ctx = context_for(s, hp);
  const int32_t fixed = static_cast<int32_t>(hp.prefix_tokens.size() + hp.suffix_tokens.size());
  // This budget leaves out the audio, which differs per utterance; the loop below checks the
  // shared tail against each real prompt length.
  if (build_hotword_suffix(m.vocab, hp, params, (n_ctx - kGenerationReserve) - fixed, tail, hotword_tokens) !=
      TRANSCRIBE_OK) {
    return "the hot words";
  }
  const int32_t chunk = prefill_chunk_size();
  std::vector<int32_t> prompt, positions;
  for (int32_t i = 0; i < n; ++i) {
    // Skipped rather than refused, so that one bad entry does not decide the path; run_batch gives
    // it its own error status.
    if (samples[i] == nullptr || n_samples[i] <= 0) continue;
    const int32_t audio = audio_tokens_for_samples(n_samples[i], hp);
    build_prompt(hp, audio, &prompt, &positions, tail);
    const size_t with_tail = prompt.size();
    build_prompt(hp, audio, &prompt, &positions, nullptr);
    // The same room run would compute for this utterance alone. If it is 44 tokens and the shared
    // tail holds 60, run would keep fewer terms, so the batch must go serially to give the same
    // prompt.
    const int32_t room = std::max(0, (n_ctx - kGenerationReserve) - static_cast<int32_t>(prompt.size()));
    if (room < *hotword_tokens) return "no room for the hot words";
    if (chunk < static_cast<int32_t>(with_tail)) {
      transcribe_log(TRANSCRIBE_LOG_DEBUG,
                     "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                     "prefill can chunk",
                     i, with_tail, chunk);
      return "a prompt needs chunked prefill";
    }
  }
  return nullptr;
}

// The batched cache for B streams of F positions, cleared.
transcribe_status ensure_batched_cache(MossSession* s, const MossModel& m, int32_t B, int32_t F) {
  // Both sizes must match exactly, unlike the single-lane cache: one made for 4 streams is not
  // reused for 3.
  if (s->kv_batched.k != nullptr && s->kv_batched_n == B && s->kv_batched_capacity == F) {
    ggml_backend_buffer_clear(s->kv_batched.buffer.get(), 0);
    return TRANSCRIBE_OK;
  }
  const Hparams& hp = m.hparams;
  s->kv_batched.release();
  // Zeroed before the new allocation, so that a failure does not leave the old sizes recorded for
  // a cache already released.
  s->kv_batched_n = s->kv_batched_capacity = 0;
  if (!causal_lm::kv_init_batched(s->kv_batched, m.backend, F, hp.head_dim, hp.dec_n_kv_heads, hp.dec_n_layers, B,
                                  cache_type_for(s->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss run_batch: batched KV allocation failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  s->kv_batched_n = B;
  s->kv_batched_capacity = F;
  return TRANSCRIBE_OK;
}

// Every ok prompt padded to E rows in one graph; each ok item's first token into its tokens.
transcribe_status prefill_batched(MossSession* s, const MossModel& m, std::vector<BatchItem>& items, int32_t E,
                                  int64_t* compute_us) {
  // Counts the failed items too; their lanes are passed as inactive.
  const int32_t B = static_cast<int32_t>(items.size());
  const size_t H = static_cast<size_t>(m.hparams.hidden);
  if (reset_graph_context(s, kBatchPrefillContextMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const speech_lm::PrefillBatched g =
      build_decoder_prefill_graph_batched(s->compute_ctx.get(), m, s->kv_batched, E, B, s->decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate_graph(s, g.graph, {.new_scheduler = "moss run_batch: ggml_backend_sched_new"});
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Each stream's audio rows sit between its time markers, where its positions say.
  speech_lm::set_prefill_batched_inputs(g, E, B, static_cast<int32_t>(H), [&](int32_t u) {
    // The lane only points into the item, so items must not be resized while the inputs are being
    // set.
    const BatchItem& it = items[static_cast<size_t>(u)];
    return speech_lm::PrefillLane{.active = it.ok,
                                  .prompt = &it.prompt,
                                  .audio = it.embeddings.data(),
                                  .n_audio = static_cast<int32_t>(it.positions.size()),
                                  .audio_rows = &it.positions};
  });
  if (transcribe_status st = compute_graph(s, g.graph, {.compute = "moss run_batch: prefill compute"}, compute_us);
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (dump_enabled()) dump_tensor(names::kBatchPrefillLogits, g.logits, "dec.prefill");
  const std::vector<int32_t> first = speech_lm::prefill_batched_first(g, B);
  for (int32_t u = 0; u < B; ++u) {
    BatchItem& it = items[static_cast<size_t>(u)];
    // Failed items stay without tokens; run_batch checks ok before it reads the first one.
    if (it.ok) it.tokens = {first[static_cast<size_t>(u)]};
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Encodes utterances one after another, then prefills and decodes them together. A failure of one
// utterance goes into its own result while the call goes on; an abort or a failure of a shared
// graph ends the call with no results appended by this path.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<MossSession*>(session);
  const auto& m = *static_cast<const MossModel*>(session->model);
  if (!m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  std::vector<int32_t> tail;
  int32_t hotword_tokens = 0;
  // The tail is filled only when no reason is found; the serial path ignores it and lets run build
  // its own.
  if (serial_reason(s, m, samples, n_samples, n, params, &tail, &hotword_tokens) != nullptr) {
    return run_batch_serial(session, samples, n_samples, n, params);
  }
  const Hparams& hp = m.hparams;
  const int32_t n_ctx = context_for(s, hp);
  std::vector<BatchItem> items(static_cast<size_t>(n));
  // The longest prompt and the largest audio token count among the usable utterances; they may
  // come from different ones.
  int32_t E = 0, largest_enc = 0;
  for (int32_t u = 0; u < n; ++u) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    BatchItem& it = items[static_cast<size_t>(u)];
    if (samples[u] == nullptr || n_samples[u] <= 0) {
      // As the serial path answers it, so the path taken never changes the answer.
      it.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      continue;
    }
    // Embeddings go into the item rather than the session, since all of them must last until the
    // shared prefill.
    it.status = encode(s, m, samples[u], n_samples[u], false, &it.embeddings, &it.t_enc, &it.mel_us, &it.encode_us);
    if (it.status != TRANSCRIBE_OK) continue;
    build_prompt(hp, it.t_enc, &it.prompt, &it.positions, &tail);
    const int32_t len = static_cast<int32_t>(it.prompt.size());
    if (len + kGenerationReserve > n_ctx) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "moss run_batch: utterance %d input too long — %d prompt + %d generation exceed the %d-token "
                     "context.",
                     u, len, kGenerationReserve, n_ctx);
      it.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    it.ok = true;
    E = std::max(E, len);
    largest_enc = std::max(largest_enc, it.t_enc);
  }
  // Appends one result per input, in input order. A null stops means nothing was decoded, and
  // every result then carries just its status and encoder times.
  auto append_results = [&](const std::vector<uint8_t>* stops, int64_t decode_us) {
    int32_t ok = 0;
    for (const BatchItem& it : items) ok += it.ok ? 1 : 0;
    for (int32_t u = 0; u < n; ++u) {
      BatchItem& it = items[static_cast<size_t>(u)];
      UtteranceResult r;
      if (it.ok && stops != nullptr) {
        make_utterance_result(&r, m, params, std::move(it.tokens), n_samples[u]);
        const uint8_t stop = (*stops)[static_cast<size_t>(u)];
        // 0 is a normal end and 2 a repetition; other values are reported as truncation. The text
        // is kept in each case.
        if (stop != 0) {
          s->truncated = true;
          r.status = stop == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        }
        // The shared decode time is split evenly over the utterances that were decoded: 900 over
        // three gives 300 each, and failed ones get none.
        r.decode_us = decode_us / std::max(ok, 1);
      } else {
        r.status = it.status;
      }
      r.mel_us = it.mel_us;
      r.encode_us = it.encode_us;
      s->utterances.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  };
  // No prompt was usable, so the decoder is skipped. The call still returns OK and the errors are
  // in the single results.
  if (E == 0) return append_results(nullptr, 0);

  // One budget for all lanes, from the largest audio and the longest prompt, so that even the
  // longest lane fits the context.
  const int32_t max_new = max_new_tokens(largest_enc, E, n_ctx);
  const int32_t F = speech_lm::kv_size_pow2(E + max_new, n_ctx);
  if (transcribe_status st = ensure_batched_cache(s, m, n, F); st != TRANSCRIBE_OK) return st;
  int64_t decode_us = 0;
  if (transcribe_status st = prefill_batched(s, m, items, E, &decode_us); st != TRANSCRIBE_OK) return st;

  if (reset_graph_context(s, kBatchStepContextMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const speech_lm::Step sg =
      build_decoder_step_graph_batched(s->compute_ctx.get(), m, s->kv_batched, F, n, s->decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate_graph(s, sg.graph, {.new_scheduler = "moss run_batch: ggml_backend_sched_new"});
      st != TRANSCRIBE_OK) {
    return st;
  }
  set_session_threads(s);
  speech_lm::StepLanes lanes(n);
  for (int32_t u = 0; u < n; ++u) {
    const BatchItem& it = items[static_cast<size_t>(u)];
    // Each lane continues from its own prompt length, not from the padded length E. A failed lane
    // has no first token, so 0 fills its place.
    lanes.after_prefill(u, it.ok, it.prompt.size(), it.ok ? it.tokens.front() : 0, 0);
  }
  CausalDecodeTiming timing;
  std::vector<uint8_t> stops;
  if (transcribe_status st = speech_lm::decode_lanes(s, sg, F, hp.eos_id, max_new, lanes, &timing, &stops);
      st != TRANSCRIBE_OK) {
    return st;
  }
  for (int32_t u = 0; u < n; ++u) {
    // Replaces the single prefill token with the lane's output, which append_results then moves
    // into the utterance's result.
    items[static_cast<size_t>(u)].tokens = std::move(lanes.tokens[static_cast<size_t>(u)]);
  }
  return append_results(&stops, decode_us + timing.elapsed_us);
}

}  // namespace transcribe::moss
