// The granite runs: one utterance (features, encoder, Q-Former, chat prompt, prefill, greedy
// steps, transcript assembly) and a batch (features in parallel, each utterance encoded on its
// own, one batched prefill and lock-step decoding of all of them, or one utterance after another).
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
#include "engine/decoding/token_scoring.h"
#include "engine/models/granite/decoder.h"
#include "engine/models/granite/encoder.h"
#include "engine/models/granite/model.h"
#include "engine/models/granite/names.h"
#include "engine/models/granite/prompt.h"
#include "engine/models/granite/stages.h"
#include "engine/models/granite/transcript.h"

namespace transcribe::granite {
namespace {

// Sizes handed to new_context for the graph contexts; 32 << 20 is 32 MiB. They are typed as size_t
// so that the shift happens in that width.
constexpr size_t kEncoderCtxBytes = size_t{32} << 20;
constexpr size_t kProjectorCtxBytes = size_t{16} << 20;
constexpr size_t kPrefillCtxBytes = size_t{64} << 20;
constexpr size_t kStepCtxBytes = size_t{32} << 20;
// Positions withheld from the keyword budget to leave room for the rest of the prompt and some
// output. It only limits keywords; the real length check is made once the prompt is built.
constexpr int32_t kPromptReserve = 320;
// Serves twice: as the free room a prompt must leave in the context, and as the lower bound on the
// output budget.
constexpr int32_t kMinOutput = 256;
// Step in which the single-lane cache grows, so that slightly longer prompts can often reuse the
// cache of an earlier run.
constexpr int32_t kCacheRound = 256;
constexpr const char* kRunLabel = "granite run";

// Process-wide switch read by run_batch; atomic because it may be set on one thread while a
// session runs on another.
std::atomic<bool> g_batch_while_dumping{false};

constexpr StageMessages kRunEncoder = {
    .context = "granite run: compute context allocation failed — out of memory.",
    .scheduler = "granite run: ggml_backend_sched_new",
    .allocate = "granite run: encoder graph allocation failed — out of memory.",
    .compute = "granite run: encoder graph compute"};
constexpr StageMessages kRunProjector = {
    .context = "granite run: projector compute context allocation failed — out of memory.",
    .scheduler = "granite run: ggml_backend_sched_new",
    .allocate = "granite run: projector graph allocation failed — out of memory.",
    .compute = "granite run: projector graph compute"};
// Fields not named here keep their defaults, so the batch path supplies its own text only for
// context and allocation failures.
constexpr StageMessages kBatchEncoder = {
    .context = "granite encode_one: compute context allocation failed — out of memory.",
    .allocate = "granite encode_one: encoder graph allocation failed — out of memory."};
constexpr StageMessages kBatchProjector = {
    .context = "granite encode_one: projector compute context allocation failed — out of memory.",
    .allocate = "granite encode_one: projector graph allocation failed — out of memory."};

int64_t duration_ms(const GraniteModel* m, int64_t n_samples) {
  // The product is formed in 64 bits: at 16000 Hz a 32-bit one would overflow after about 134
  // seconds of audio. 24000 samples at that rate give 1500 ms, and a rate of zero gives 0 instead
  // of a division by zero.
  const int32_t rate = m->mel->config().sample_rate;
  return rate > 0 ? n_samples * 1000 / rate : 0;
}

bool has_prefix(const transcribe_run_params* params) {
  // Null and the empty string both mean that no prefix was given, the same test that build_prompt
  // and validate_run use.
  return params != nullptr && params->prefix != nullptr && params->prefix[0] != '\0';
}

// Encoder and projector of one utterance's stacked features into s->enc_out and s->audio.
transcribe_status encode_features(GraniteSession* s, const GraniteModel* m, const std::vector<float>& stacked,
                                  int32_t T, const StageMessages& enc_msg, const StageMessages& prj_msg,
                                  int64_t* enc_us) {
  const GraniteHParams& hp = m->hparams;
  // The encoder and the projector are separate graphs that each use s->compute_ctx in turn. The
  // caller supplies the messages, so the single and batch runs share these steps but report under
  // their own names.
  if (transcribe_status st = new_context(s, kEncoderCtxBytes, enc_msg); st != TRANSCRIBE_OK) return st;
  EncoderGraph eg = build_encoder(s->compute_ctx.get(), m->weights, hp, T);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate(s, eg.graph, enc_msg); st != TRANSCRIBE_OK) return st;
  upload_encoder_inputs(eg.in, hp.enc, stacked);
  if (transcribe_status st = compute(s, eg.graph, enc_msg, enc_us); st != TRANSCRIBE_OK) return st;
  for (const auto& [name, t] : eg.dumps) dump_tensor(name.c_str(), t, "encoder");
  if (dump_enabled()) dump_tensor(names::kEncOut, eg.out, "encoder");
  // The encoder output is copied to host memory before the projector asks for its context, and is
  // uploaded again below. The projector graph therefore does not depend on tensors of the encoder
  // graph.
  read_f32(eg.out, &s->enc_out);

  if (transcribe_status st = new_context(s, kProjectorCtxBytes, prj_msg); st != TRANSCRIBE_OK) return st;
  ProjectorGraph pg = build_projector(s->compute_ctx.get(), m->weights, hp, T);
  if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate(s, pg.graph, prj_msg); st != TRANSCRIBE_OK) return st;
  set_f32(pg.enc_in, s->enc_out);
  // The padding input is optional. When the graph has one it needs explicit zeros, since
  // allocating a tensor does not define its contents.
  if (pg.enc_pad != nullptr) set_f32(pg.enc_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f));
  if (transcribe_status st = compute(s, pg.graph, prj_msg, enc_us); st != TRANSCRIBE_OK) return st;
  if (dump_enabled()) {
    dump_tensor(names::kPrjQformerOut, pg.qformer_out, "projector");
    dump_tensor(names::kPrjOut, pg.out, "projector");
  }
  // s->audio and s->n_audio belong to the session and are overwritten by the next call, which is
  // why run_batch copies them into its item after each utterance.
  s->n_audio = pg.n_tokens;
  read_f32(pg.out, &s->audio);
  return TRANSCRIBE_OK;
}

std::vector<int32_t> prompt_tokens(const std::vector<int32_t>& prefix, int32_t n_audio,
                                   const std::vector<int32_t>& suffix) {
  std::vector<int32_t> p(prefix);
  // Audio positions get the placeholder id 0, and the embeddings are supplied to the graph
  // separately. With 10 prefix tokens, 50 audio tokens and 20 suffix tokens, the prompt has 80 ids
  // and positions 10 to 59 are audio. The max keeps a negative count from turning into a huge
  // size_t.
  p.insert(p.end(), static_cast<size_t>(std::max(n_audio, 0)), 0);
  p.insert(p.end(), suffix.begin(), suffix.end());
  return p;
}

// The session's single-lane cache with room for `capacity` positions.
transcribe_status ensure_cache(GraniteSession* s, const GraniteModel* m, int32_t capacity) {
  const DecoderShape& d = m->hparams.dec;
  // A cache that is large enough is kept, even if larger than asked for. Callers must therefore
  // read s->kv.capacity afterwards and not assume the size they requested.
  if (s->kv.k != nullptr && s->kv.capacity >= capacity) return TRANSCRIBE_OK;
  // The old cache is released before the new one is allocated, so the two never occupy memory at
  // the same time.
  s->kv.release();
  if (!causal_lm::kv_init(s->kv, m->backend, capacity, d.head_dim, d.n_kv_heads, d.n_layers,
                          cache_type_for(s->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                   "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                   capacity, d.n_kv_heads, d.head_dim, d.n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  // An utterance without samples is refused here, so the code below can count on at least one
  // sample.
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  dump_init();
  auto* s = static_cast<GraniteSession*>(session);
  const auto* m = static_cast<const GraniteModel*>(session->model);
  const GraniteHParams& hp = m->hparams;
  if (!m->mel) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t t_mel = now_us();
  if (transcribe_status st = mel_and_stack(*m->mel, samples, n_samples, s->n_threads, &s->stacked, &s->n_frames);
      st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite run: mel/stack failed (%s)", transcribe_status_string(st));
    return st;
  }
  s->mel_us = now_us() - t_mel;
  if (dump_enabled()) {
    const int64_t shape[2] = {s->n_frames, hp.enc.input_dim};
    dump_host_f32(names::kMelDump, s->stacked.data(), static_cast<int64_t>(s->stacked.size()), shape, 2, "frontend");
  }
  // Zeroed because encode_features hands the same counter to both the encoder and the projector
  // compute.
  s->encode_us = 0;
  if (transcribe_status st = encode_features(s, m, s->stacked, s->n_frames, kRunEncoder, kRunProjector, &s->encode_us);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The audio length is known only after the projector, and the keyword budget depends on it, so
  // encoding has to come before build_prompt.
  const int32_t n_audio = s->n_audio;
  const int32_t C = context_limit(s, hp.dec.max_position_embeddings);
  std::vector<int32_t> prefix, suffix;
  // With a context of 4096 and 50 audio tokens the keywords may take 4096 - 50 - 320 = 3726
  // tokens. For very long audio the value can go negative.
  if (transcribe_status st = build_prompt(*m, params, C - n_audio - kPromptReserve, &prefix, &suffix);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const std::vector<int32_t> prompt = prompt_tokens(prefix, n_audio, suffix);
  const int32_t T = static_cast<int32_t>(prompt.size());
  // An 80-token prompt needs a context of at least 336. Passing this check also guarantees that C
  // - T is no less than kMinOutput, which the budget below relies on.
  if (C < T + kMinOutput) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                   "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms), split "
                   "it into segments, or shorten the transcript prefix.",
                   n_audio, T - n_audio, C, T + kMinOutput);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  // The model's own estimate is raised to at least kMinOutput, then cut to the room left in the
  // context.
  const int32_t Y = std::min(std::max(max_new_tokens(m, params, n_audio), kMinOutput), C - T);
  // Rounds up to a multiple of kCacheRound: for T = 80 and Y = 256 the need is 336, and (336 +
  // 255) / 256 * 256 gives 512. The rounding comes after the cut to C, so the cache may be a
  // little larger than the context.
  const int32_t capacity = (std::min(C, T + Y) + kCacheRound - 1) / kCacheRound * kCacheRound;
  if (transcribe_status st = ensure_cache(s, m, capacity); st != TRANSCRIBE_OK) return st;
  if (s->kv.capacity < T) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T, s->kv.capacity);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }

  const StageMessages prefill_msg = {
      .context = "granite run: decoder compute context allocation failed — out of memory.",
      .scheduler = "granite run: ggml_backend_sched_new",
      .allocate = "granite run: decoder prefill graph allocation failed — out of memory.",
      .compute = "granite run: decoder prefill compute"};
  if (transcribe_status st = new_context(s, kPrefillCtxBytes, prefill_msg); st != TRANSCRIBE_OK) return st;
  // The prefix and suffix lengths go in beside n_audio because T alone does not tell where the
  // audio sits among the ids.
  const PrefillGraph pg = build_prefill(s->compute_ctx.get(), m->weights, hp, s->kv, T, n_audio,
                                        static_cast<int32_t>(prefix.size()), static_cast<int32_t>(suffix.size()),
                                        s->dec_flash);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const ggml_tensor* prefill_dumps[] = {pg.token_emb, pg.audio_injected, pg.block0,      pg.block_mid,
                                        pg.block_last, pg.before_head,   pg.logits};
  // The intermediate tensors have to join the graph before it is allocated; expanding it
  // afterwards would add nodes that have no memory. Some of them may be null and are skipped.
  if (dump_enabled()) {
    for (const ggml_tensor* t : prefill_dumps) {
      if (t != nullptr) ggml_build_forward_expand(pg.graph, dump_mark_output(const_cast<ggml_tensor*>(t)));
    }
  }
  if (transcribe_status st = allocate(s, pg.graph, prefill_msg); st != TRANSCRIBE_OK) return st;
  std::vector<int32_t> positions(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  set_f32(pg.audio, s->audio);
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  // One T by T causal mask covers the whole prompt, since the prefill handles all T positions in a
  // single compute.
  const std::vector<ggml_fp16_t> mask = speech_lm::causal_mask(T);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  s->decode_us = 0;
  if (transcribe_status st = compute(s, pg.graph, prefill_msg, &s->decode_us); st != TRANSCRIBE_OK) return st;
  // At this point decode_us holds the prefill time alone, so it is saved under its own name; the
  // step loop is timed separately into steps_us.
  s->prefill_us = s->decode_us;
  // The prefill filled cells 0 to T - 1, so decoding continues at position T.
  s->kv.n_past = s->kv.n_cached = T;
  if (dump_enabled()) {
    for (const ggml_tensor* t : prefill_dumps) {
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, "decoder");
    }
  }
  std::vector<float> logits;
  // The logits are copied to the host before the step graph takes over s->compute_ctx.
  read_f32(pg.logits, &logits);
  // The first output token comes from the prefill, not from a step. The decode loop therefore
  // starts with one token already in the list, which it feeds back in as its first input.
  std::vector<int32_t> generated{argmax_first(logits.data(), static_cast<int32_t>(logits.size()))};

  const StageMessages step_msg = {.scheduler = "granite run: ggml_backend_sched_new",
                                  .allocate = "granite run: decode step graph allocation failed — out of memory."};
  if (transcribe_status st = new_context(s, kStepCtxBytes, step_msg); st != TRANSCRIBE_OK) return st;
  // Built for the actual cache capacity, which can exceed the one computed above when ensure_cache
  // kept a larger cache. The same graph serves every step.
  const speech_lm::Step sg = build_step(s->compute_ctx.get(), m->weights, hp, s->kv, s->kv.capacity, s->dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate(s, sg.graph, step_msg); st != TRANSCRIBE_OK) return st;
  set_session_threads(s);
  // Steps are bounded by the output budget and by the free cells behind the prompt, so that a step
  // has a cell to write to. In the example above this is min(256, 512 - 80) = 256.
  const int32_t S = std::min(Y, s->kv.capacity - T);
  speech_lm::DecodeResult dr;
  const speech_lm::GreedyHooks hooks{.end_may_follow_budget = true};
  const int64_t t_steps = now_us();
  if (transcribe_status st = speech_lm::greedy_decode(s, s->sched.get(), sg, T, s->kv.capacity, hp.eos_id, S,
                                                      kRunLabel, generated, &dr, &hooks);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->steps_us = now_us() - t_steps;
  s->steps = dr.steps;
  // Each step adds one position behind the prompt, so the cache counters move on by the number of
  // steps taken.
  s->kv.n_past = s->kv.n_cached = T + dr.steps;
  // A repetition stop sets both flags, since the text was cut short as well; the budget stop sets
  // only truncated.
  if (dr.stop == speech_lm::DecodeStop::repetition) s->truncated = s->repetition_stopped = true;
  if (dr.stop == speech_lm::DecodeStop::budget) s->truncated = true;
  // The end token is a control token and must not reach the decoded text. It is absent when the
  // loop stopped for another reason.
  if (!generated.empty() && generated.back() == hp.eos_id) generated.pop_back();
  const std::string decoded = m->vocab.decode(generated.data(), static_cast<int64_t>(generated.size()));
  std::string text = decoded;
  // After a prefix the model usually opens with a space, which the transcript text drops. If the
  // text is nothing but spaces, find_first_not_of returns npos, and the min turns that into
  // erasing the whole string.
  if (has_prefix(params)) text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
  apply_transcript(m, params, text, duration_ms(m, n_samples), s);
  // The raw text joins the caller's prefix to the untrimmed output, so "Hello" and " world" become
  // "Hello world". It is assigned after apply_transcript, so this value is the one that stays.
  if (has_prefix(params)) s->raw_text = std::string(params->prefix) + decoded;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "granite run: mel=%.1fms enc+proj=%.1fms prefill=%.1fms (T_prompt=%d, n_audio=%d) steps=%d "
                   "(%.1fms)",
                   s->mel_us / 1000.0, s->encode_us / 1000.0, s->prefill_us / 1000.0, T, n_audio, dr.steps,
                   s->steps_us / 1000.0);
  }
  // Both error returns come after the transcript is stored, so the partial text remains in the
  // session. Repetition is tested first because it sets truncated too, and the other order would
  // hide it.
  if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

// Lets a test run the batched path with dumping on, where run_batch would otherwise fall back to
// single runs.
void set_batch_while_dumping_for_testing(bool on) { g_batch_while_dumping.store(on); }

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  // Each utterance goes through the full single run, so its prompt is built with a keyword budget
  // that fits its own audio.
  return run_utterances_serial(session, samples, n_samples, n, [&](const float* x, int32_t count) {
    return run(session, x, count, params);
  });
}

namespace {

// State of one utterance across the phases of run_batch. Its index is also its lane in the batched
// graphs and its place in the results. Inactive items keep their lane but carry only a status.
struct BatchItem {
  std::vector<float> stacked;
  int32_t n_frames = 0;
  std::vector<float> audio;
  int32_t n_audio = 0;
  std::vector<int32_t> prompt;
  bool active = false;
  int32_t status = TRANSCRIBE_OK;
  int32_t first = 0;
  std::vector<int32_t> tokens;
  uint8_t stop = kStopEnded;
};

transcribe_status ensure_batched_cache(GraniteSession* s, const GraniteModel* m, int32_t n, int32_t capacity) {
  const DecoderShape& d = m->hparams.dec;
  // Reuse needs the exact lane count and capacity, unlike the single-lane cache, which may be
  // larger than asked for.
  if (s->kv_batched.k != nullptr && s->kv_batched_n == n && s->kv_batched_ctx == capacity) {
    // Wipes the keys and values left by the previous batch, whose prompts may have been longer
    // than the new ones in the same lanes.
    ggml_backend_buffer_clear(s->kv_batched.buffer.get(), 0);
    return TRANSCRIBE_OK;
  }
  s->kv_batched.release();
  // The recorded sizes are cleared before allocating, so after a failure they do not describe a
  // cache that has been released.
  s->kv_batched_n = s->kv_batched_ctx = 0;
  if (!causal_lm::kv_init_batched(s->kv_batched, m->backend, capacity, d.head_dim, d.n_kv_heads, d.n_layers, n,
                                  cache_type_for(s->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.",
                   capacity, n);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  s->kv_batched_n = n;
  s->kv_batched_ctx = capacity;
  return TRANSCRIBE_OK;
}

// Runs the prompts of all lanes in one graph, each padded on the right to the longest length T,
// and stores the first output token of each lane in its item.
transcribe_status prefill_batched(GraniteSession* s, const GraniteModel* m, std::vector<BatchItem>& items,
                                  int32_t prefix_len, int32_t T, int32_t A) {
  const int32_t n = static_cast<int32_t>(items.size());
  const int64_t D = m->hparams.dec.hidden_size;
  const StageMessages msg = {
      .context = "granite run_batch: prefill compute context allocation failed — out of memory.",
      .allocate = "granite run_batch: batched prefill graph allocation failed — out of memory."};
  if (transcribe_status st = new_context(s, kPrefillCtxBytes, msg); st != TRANSCRIBE_OK) return st;
  const PrefillBatchedGraph pg =
      build_prefill_batched(s->compute_ctx.get(), m->weights, m->hparams, s->kv_batched, T, A, n, s->dec_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate(s, pg.graph, msg); st != TRANSCRIBE_OK) return st;
  // Buffers are laid out lane after lane, T rows each: position t of lane b is row b * T + t. The
  // positions array is shared by all lanes because each of them starts at 0.
  const size_t rows = static_cast<size_t>(T) * static_cast<size_t>(n);
  std::vector<int32_t> ids(rows, 0), positions(static_cast<size_t>(T)), last(static_cast<size_t>(n), 0);
  // The defaults describe padding and inactive lanes: id 0, no audio, keep 1. Only active lanes
  // change them, so every lane still uploads defined values.
  std::vector<float> audio(rows * static_cast<size_t>(D), 0.0f), keep(rows, 1.0f);
  std::vector<int64_t> cache_rows(rows);
  for (int32_t t = 0; t < T; ++t) positions[static_cast<size_t>(t)] = t;
  for (int32_t b = 0; b < n; ++b) {
    const BatchItem& it = items[static_cast<size_t>(b)];
    const size_t base = static_cast<size_t>(b) * static_cast<size_t>(T);
    // Filled before the active test, because the cache rows of an inactive lane also have to hold
    // valid indices.
    for (int32_t t = 0; t < T; ++t) cache_rows[base + static_cast<size_t>(t)] = t;
    if (!it.active) continue;
    std::copy(it.prompt.begin(), it.prompt.end(), ids.begin() + static_cast<ptrdiff_t>(base));
    for (int32_t a = 0; a < it.n_audio; ++a) {
      // With T = 80 and 10 prefix tokens, the first audio token of lane 2 lands in row 2 * 80 + 10
      // = 170. All lanes share prefix_len since the prompt around the audio is the same for the
      // whole batch.
      const size_t row = base + static_cast<size_t>(prefix_len + a);
      // keep and audio complement each other: a row with an audio embedding has keep 0, and every
      // other row has keep 1 with a zero embedding.
      keep[row] = 0.0f;
      std::copy_n(it.audio.begin() + static_cast<ptrdiff_t>(a) * D, D,
                  audio.begin() + static_cast<ptrdiff_t>(row) * D);
    }
    // Row of the last real token within the lane. A 60-token prompt padded to 80 gives 59, so the
    // first output is taken from there and not from the padding.
    last[static_cast<size_t>(b)] = static_cast<int32_t>(it.prompt.size()) - 1;
  }
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  set_f32(pg.audio, audio);
  set_f32(pg.keep, keep);
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  // One causal mask is enough for all lanes. The padding lies behind the real tokens, and a causal
  // mask already stops a token from looking at later positions.
  const std::vector<ggml_fp16_t> mask = speech_lm::causal_mask(T);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pg.rows, cache_rows.data(), 0, cache_rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(pg.last, last.data(), 0, last.size() * sizeof(int32_t));
  int64_t prefill_us = 0;
  if (transcribe_status st = compute_graph(s, pg.graph, {}, &prefill_us); st != TRANSCRIBE_OK) return st;
  s->prefill_us = prefill_us;
  if (dump_enabled()) dump_tensor("prefill.logits", pg.logits, "decoder");
  std::vector<int32_t> first(static_cast<size_t>(n));
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  for (int32_t b = 0; b < n; ++b) items[static_cast<size_t>(b)].first = first[static_cast<size_t>(b)];
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<GraniteSession*>(session);
  const auto* m = static_cast<const GraniteModel*>(session->model);
  if (m->backend == nullptr || !m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  // Batching is skipped when the session's dec_flash is off, when dumps are wanted, or when there
  // is only one utterance to run.
  if (!s->dec_flash || (dump_enabled() && !g_batch_while_dumping.load()) || n == 1) {
    return run_batch_serial(session, samples, n_samples, n, params);
  }
  const GraniteHParams& hp = m->hparams;
  const int32_t C = context_limit(s, hp.dec.max_position_embeddings);
  std::vector<int32_t> prefix, suffix;
  int32_t keyword_tokens = 0;
  // One prompt serves the whole batch and is built before the audio lengths are known, so the
  // keyword budget leaves them out. The loop below checks each utterance against keyword_tokens to
  // make up for that.
  if (build_prompt(*m, params, C - kPromptReserve, &prefix, &suffix, &keyword_tokens) != TRANSCRIBE_OK) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_thread_count(8);
  std::vector<BatchItem> items(static_cast<size_t>(n));
  const int64_t t_mel = now_us();
  // Utterances are spread over the threads, and each uses a single thread for its own features.
  // Worker i writes only to items[i], so no lock is needed.
  run_parallel(n, threads, [&](int32_t i) {
    BatchItem& it = items[static_cast<size_t>(i)];
    // An empty utterance is not a failure of the batch. It keeps n_frames at 0, as does one whose
    // features fail, and the encoding loop turns both into a per-utterance error.
    if (samples[i] == nullptr || n_samples[i] <= 0) return true;
    int32_t frames = 0;
    if (mel_and_stack(*m->mel, samples[i], n_samples[i], 1, &it.stacked, &frames) != TRANSCRIBE_OK) return false;
    it.n_frames = frames;
    return true;
  });
  const int64_t mel_us = now_us() - t_mel;
  int64_t enc_us = 0;
  for (int32_t b = 0; b < n; ++b) {
    // Checked before each encoding, so a cancelled batch stops between utterances instead of
    // encoding all the rest.
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    BatchItem& it = items[static_cast<size_t>(b)];
    // An utterance without features or whose encoding fails is refused as the single run
    // refuses it (1), not stored as a success without text.
    it.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (it.n_frames < 1) continue;
    // A failed encoding costs only this utterance: the item stays inactive with the error status
    // set above, and the loop moves on.
    if (encode_features(s, m, it.stacked, it.n_frames, kBatchEncoder, kBatchProjector, &enc_us) != TRANSCRIBE_OK) {
      continue;
    }
    it.audio = s->audio;
    it.n_audio = s->n_audio;
    if (it.n_audio < 1) continue;
    // A single run would have had a smaller keyword budget for this audio and might have kept
    // fewer terms. With C = 4096 and 3700 audio tokens, 76 tokens remain for keywords; if the
    // shared prompt spent 100, the whole batch is run again one by one, including utterances
    // already encoded.
    if (std::max(0, C - kPromptReserve - it.n_audio) < keyword_tokens) {
      return run_batch_serial(session, samples, n_samples, n, params);
    }
    it.prompt = prompt_tokens(prefix, it.n_audio, suffix);
    const int32_t T_k = static_cast<int32_t>(it.prompt.size());
    // The same limit as in the single run, but here it rejects only this utterance while the
    // others go on.
    if (C < T_k + kMinOutput) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                     "output within the %d-token context (need %d). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it.",
                     b, it.n_audio, T_k - it.n_audio, C, T_k + kMinOutput);
      it.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    // Only an item that passed every check becomes active. The status may still change after
    // decoding, depending on why the lane stopped.
    it.status = TRANSCRIBE_OK;
    it.active = true;
  }
  // Widths of the batched graphs, taken over active items only so that a rejected utterance does
  // not widen the padding.
  int32_t A = 0, T = 0, n_active = 0;
  for (const BatchItem& it : items) {
    if (!it.active) continue;
    A = std::max(A, it.n_audio);
    T = std::max(T, static_cast<int32_t>(it.prompt.size()));
    ++n_active;
  }
  s->utterances.clear();
  // With nothing to decode the call still succeeds. Callers find one result per input, in input
  // order, and read each failure from its status.
  if (n_active == 0) {
    for (const BatchItem& it : items) {
      UtteranceResult r;
      r.status = it.status;
      s->utterances.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }
  // One output budget covers all lanes, set by the longest audio and the longest prompt. Each
  // active item left at least kMinOutput positions free, so C - T is at least that here. With C =
  // 4096, T = 3000 and an estimate of 200, Y becomes 256.
  const int32_t Y = std::max(0, std::min(std::max(max_new_tokens(m, params, A >= 2 ? A : 1), kMinOutput), C - T));
  const int32_t capacity = speech_lm::kv_size_pow2(T + Y, C);
  // The cache has n lanes, not n_active, because lanes are addressed by utterance index and
  // inactive ones are not squeezed out.
  if (transcribe_status st = ensure_batched_cache(s, m, n, capacity); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = prefill_batched(s, m, items, static_cast<int32_t>(prefix.size()), T, A);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const StageMessages step_msg = {
      .context = "granite run_batch: step compute context allocation failed — out of memory.",
      .allocate = "granite run_batch: batched step graph allocation failed — out of memory."};
  if (transcribe_status st = new_context(s, kStepCtxBytes, step_msg); st != TRANSCRIBE_OK) return st;
  const speech_lm::Step sg = build_step_batched(s->compute_ctx.get(), m->weights, hp, s->kv_batched, capacity, n,
                                                s->dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate(s, sg.graph, step_msg); st != TRANSCRIBE_OK) return st;
  set_session_threads(s);
  speech_lm::StepLanes lanes(n);
  for (int32_t b = 0; b < n; ++b) {
    const BatchItem& it = items[static_cast<size_t>(b)];
    // Each lane gets its own prompt length, not the padded T, so a short prompt carries on right
    // behind its last real token.
    lanes.after_prefill(b, it.active, it.prompt.size(), it.first, it.first);
  }
  CausalDecodeTiming timing;
  std::vector<uint8_t> reasons;
  // Decodes all lanes in lock step with the shared budget Y and notes for each lane why it
  // stopped.
  if (transcribe_status st = speech_lm::decode_lanes(s, sg, capacity, hp.eos_id, Y, lanes, &timing, &reasons);
      st != TRANSCRIBE_OK) {
    return st;
  }
  std::vector<std::vector<int32_t>>& tokens = lanes.tokens;
  int32_t longest = 0;
  for (const auto& t : tokens) longest = std::max(longest, static_cast<int32_t>(t.size()));
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                   "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                   n, capacity, longest, T, A, mel_us / 1000.0, enc_us / 1000.0, n, s->prefill_us / 1000.0,
                   timing.elapsed_us / 1000.0,
                   timing.n_computes > 0 ? timing.elapsed_us / 1000.0 / timing.n_computes : 0.0);
  }
  for (int32_t b = 0; b < n; ++b) {
    BatchItem& it = items[static_cast<size_t>(b)];
    UtteranceResult r;
    r.status = it.status;
    if (it.active) {
      std::vector<int32_t>& list = tokens[static_cast<size_t>(b)];
      // Same clean-up as in the single run: the end token is removed before decoding, if the lane
      // got as far as producing one.
      if (!list.empty() && list.back() == hp.eos_id) list.pop_back();
      std::string text = m->vocab.decode(list.data(), static_cast<int64_t>(list.size()));
      const std::string decoded = text;
      if (has_prefix(params)) text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
      apply_transcript(m, params, text, duration_ms(m, n_samples[b]), &r);
      // Uses the untrimmed copy, so the space between the prefix and the continuation survives in
      // the raw text.
      if (has_prefix(params)) r.raw_text = std::string(params->prefix) + decoded;
      const uint8_t stop = reasons[static_cast<size_t>(b)];
      // Each utterance reports its own stop reason while the call itself returns OK. A stopped
      // lane keeps its partial text beside the error status.
      r.status = stop == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                 : stop == kStopBudget  ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                        : TRANSCRIBE_OK;
      // One lane that stopped early is enough to mark the whole session as truncated.
      if (stop != kStopEnded) s->truncated = true;
      // Times are measured for the batch and split evenly, so they are averages and not
      // per-utterance measurements: 300 ms of features over 3 active items reports 100 ms each.
      // n_active cannot be zero here, because that case returned earlier.
      r.mel_us = mel_us / n_active;
      r.encode_us = enc_us / n_active;
      r.decode_us = timing.elapsed_us / n_active;
    }
    // Pushed for inactive items too, so the results line up with the inputs by index.
    s->utterances.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
