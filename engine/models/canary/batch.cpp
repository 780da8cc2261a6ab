// Canary batches: on accelerators all utterances decode together (features in parallel, encoders
// one by one, one batched greedy decode over a padded cache); elsewhere each utterance is a
// single run.
#include <algorithm>
#include <cmath>

#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/batched_decode.h"
#include "engine/models/canary/model.h"

namespace transcribe::canary {
namespace {

constexpr size_t kEncodeContextBytes = size_t{8} << 20;
constexpr size_t kCrossContextBytes = size_t{8} << 20;
constexpr size_t kStepContextBytes = size_t{16} << 20;
// Starting cache capacity in tokens; run_batch doubles it until the prompt and the budget fit,
// then caps it at the decoder context.
constexpr int32_t kMinWindow = 1024;
constexpr int32_t kInitialStepWindow = 64;

constexpr ComputeSteps kEncodeSteps{
    .new_context = "canary encode_one_to_host: compute context allocation failed — out of memory.",
    .new_scheduler = "canary run_batch: ggml_backend_sched_new",
    .allocate = "canary encode_one_to_host: encoder graph allocation failed — out of memory.",
    .compute = nullptr};
constexpr ComputeSteps kCrossSteps{
    .new_context = "canary run_batch: cross-KV compute context allocation failed — out of memory.",
    .new_scheduler = "canary run_batch: ggml_backend_sched_new",
    .allocate = "canary run_batch: cross-KV graph allocation failed — out of memory.",
    .compute = nullptr};
constexpr ComputeSteps kStepSteps{.new_context = "canary run_batch: step context allocation failed — out of memory.",
                                  .new_scheduler = "canary run_batch: ggml_backend_sched_new",
                                  .allocate = nullptr,
                                  .compute = nullptr};

// State of one utterance, carried from the parallel feature pass to the result loop. Any stage
// that fails clears valid, which takes the utterance out of later work without stopping the
// others. The status is reported only while valid is false; a decoded utterance gets its status
// from the reason its decode stopped.
struct Utterance {
  bool valid = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> features;
  int32_t frames = 0;
  std::vector<float> enc_out;  // T_enc x d_dec
  int32_t t_enc = 0;
};

// Encodes one utterance and copies the output to host memory. The copy is needed because the
// session's compute context is set up again for the next utterance and later for the cross-KV
// graph, while all the encoder outputs must be at hand together to fill the padded batch.
transcribe_status encode_one_to_host(CanarySession* s, const CanaryModel* m, Utterance* u, int64_t* encode_us) {
  if (u->frames < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_status st = new_compute_context(s, kEncodeContextBytes, kEncodeSteps);
  if (st != TRANSCRIBE_OK) return st;
  EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->net, u->frames, s->kv_type, m->backend_name.c_str());
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, kEncodeSteps)) != TRANSCRIBE_OK) return st;
  set_f32(eg.mel_in, u->features);
  if (eg.pos_emb_in != nullptr) {
    std::vector<float> table;
    // The table's rows cover relative positions in both directions, 2T - 1 of them for T frames,
    // so 199 rows give back T = 100.
    fill_positional_table(&table, static_cast<int32_t>((eg.pos_emb_in->ne[1] + 1) / 2), m->hparams.enc_d_model);
    set_f32(eg.pos_emb_in, table);
  }
  if ((st = compute_graph(s, eg.graph, kEncodeSteps, encode_us)) != TRANSCRIBE_OK) return st;
  // ggml lists the fastest-varying dimension first: ne[0] is the feature width and ne[1] the
  // number of frames.
  const int32_t D = static_cast<int32_t>(eg.out->ne[0]), T = static_cast<int32_t>(eg.out->ne[1]);
  if (D < 1 || T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  u->enc_out.resize(static_cast<size_t>(D) * T);
  ggml_backend_tensor_get(eg.out, u->enc_out.data(), 0, u->enc_out.size() * sizeof(float));
  u->t_enc = T;
  return TRANSCRIBE_OK;
}

// The caller has already refused n below 1, so n != 1 means at least two utterances. Tensor
// dumping forces the serial path even where batching would work.
bool takes_batched_path(const CanarySession* s, const CanaryModel* m, int32_t n) {
  return n != 1 && use_step_graphs(*m) && s->dec_flash && !dump_enabled();
}

}  // namespace

// On the batched path, a status other than OK means the whole batch stopped before any result was
// appended. Once results are appended the call returns OK even if some utterances failed, so
// callers must read the status of each entry in s->utterances. Entries follow the input order,
// failed ones included.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->backend == nullptr || params == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<CanarySession*>(session);
  const auto* m = static_cast<const CanaryModel*>(session->model);
  const CanaryHparams& hp = m->hparams;
  if (!m->mel.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!takes_batched_path(s, m, n)) return run_batch_serial(session, samples, n_samples, n, params);
  dump_init();

  const RunRequest req = run_request(params);
  const int32_t source_id = language_token_id(hp, req.source.c_str());
  const int32_t target_id = language_token_id(hp, req.target.c_str());
  // The language pair is checked only for translation; plain transcription just needs both ids to
  // be known.
  if (source_id < 0 || target_id < 0 ||
      (req.translate && !translation_pair_advertised(hp, req.source.c_str(), req.target.c_str()))) {
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  // One prompt serves every utterance, so a transcript prefix has no place in it.
  std::vector<int32_t> prompt;
  // Any other prompt format leaves the prompt empty and is refused just below.
  if (hp.prompt_format == "canary2") {
    prompt = build_prompt_canary2(*m, source_id, target_id, req.punctuation, {});
  } else if (hp.prompt_format == "canary") {
    prompt = build_prompt_canary(hp, source_id, target_id, req.translate, req.punctuation);
  }
  if (prompt.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t W = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx = decoder_context(*s, *m);
  // The serial runs report the prompt that does not fit, one utterance at a time.
  if (W > n_ctx) return run_batch_serial(session, samples, n_samples, n, params);

  std::vector<Utterance> utts(static_cast<size_t>(n));
  int64_t t0 = now_us();
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_thread_count(8);
  // Each call writes only its own entry of utts, which was sized beforehand, so the threads need
  // no lock. A missing or unusable clip merely leaves valid false; the callback returns true
  // either way.
  run_parallel(n, threads, [&](int32_t i) {
    Utterance& u = utts[static_cast<size_t>(i)];
    int32_t bins = 0, frames = 0;
    // The sign of n_samples is tested before the cast, since a negative count would turn into a
    // huge size_t.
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
  for (int32_t i = 0; i < n; ++i) {
    // Abort is polled between encodes, so a request made during one takes effect here before the
    // next.
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
      s->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    Utterance& u = utts[static_cast<size_t>(i)];
    if (!u.valid) continue;
    // The encoder length is worked out from the feature frames, so an utterance that is too long
    // is turned away before any graph is built for it.
    const int32_t frames = encoder_frames_for(u.frames, hp.subsampling_factor);
    if (hp.pos_emb_max_len >= 1 && frames > hp.pos_emb_max_len) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "canary run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports "
                     "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                     i, frames, hp.pos_emb_max_len, static_cast<double>(m->capabilities.max_audio_ms) / 1000.0);
      u.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      u.valid = false;
      continue;
    }
    if (encode_one_to_host(s, m, &u, &encode_us) != TRANSCRIBE_OK || u.t_enc < 1) {
      u.valid = false;
      continue;
    }
    // The longest encoder output sets the frame dimension shared by the cross cache, the padded
    // host buffer and the mask.
    t_max = std::max(t_max, u.t_enc);
  }
  // Nothing is left to decode, so each utterance gets a result that carries just its status, and
  // the cache is left alone.
  if (t_max < 1) {
    for (const Utterance& u : utts) {
      UtteranceResult r;
      r.status = u.status;
      s->utterances.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  // One budget serves the whole batch: it is sized for the longest utterance and limited by the
  // room left after the prompt.
  const int32_t budget = generation_budget(*m, t_max, n_ctx - W);
  // With a prompt of 10 and a budget of 1500, 1024 doubles to 2048; a context of 1600 would then
  // cap it at 1600. The coarse steps let batches of differing length arrive at the same capacity,
  // which the reuse test below depends on.
  int32_t kv_cap = kMinWindow;
  while (kv_cap < W + budget) kv_cap *= 2;
  kv_cap = std::min(kv_cap, n_ctx);
  // The old cache is reused only when batch size, cross length and capacity all match exactly. Its
  // contents and counters are then cleared so that nothing from the previous batch is attended to.
  if (!s->kv.empty() && s->kv.batch == n && s->kv.n_cross == t_max && s->kv.n_ctx == kv_cap) {
    ggml_backend_buffer_clear(s->kv.buffer.get(), 0);
    s->kv.n_past = s->kv.n_past_prompt = 0;
    s->kv.cross_filled = false;
  } else {
    s->kv.reset();
    if (!kv_cache_init(&s->kv, m->net, m->backend, kv_cap, t_max, cache_type_for_session(s->kv_type), n)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
                     "layers x %d batch) — out of memory.",
                     kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }

  // The reported decode time starts here, so it includes the cross-KV pass as well as the token
  // steps.
  const int64_t decode_start = now_us();
  transcribe_status st = new_compute_context(s, kCrossContextBytes, kCrossSteps);
  if (st != TRANSCRIBE_OK) return st;
  CrossKvGraph cg = build_batched_cross_kv_graph(s->compute_ctx.get(), m->net, s->kv, t_max, n);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, cg.graph, kCrossSteps)) != TRANSCRIBE_OK) return st;
  const int32_t D = hp.dec_d_model;
  // Utterance b starts at b * D * t_max: with D = 1024 and t_max = 100, the third one starts at
  // 204800. Shorter outputs leave zeros at the end of their slice, and cross_mask hides those
  // frames. The copy relies on the encoder's output width being dec_d_model.
  std::vector<float> host(static_cast<size_t>(D) * t_max * n, 0.0f);
  for (int32_t b = 0; b < n; ++b) {
    const Utterance& u = utts[static_cast<size_t>(b)];
    if (u.valid) std::copy(u.enc_out.begin(), u.enc_out.end(), host.begin() + static_cast<ptrdiff_t>(b) * D * t_max);
  }
  set_f32(cg.encoder_out, host);
  int64_t unused_us = 0;
  if ((st = compute_graph(s, cg.graph, kCrossSteps, &unused_us)) != TRANSCRIBE_OK) return st;
  // Set only after the compute has succeeded, so a failed pass never marks the cache as filled.
  s->kv.cross_filled = true;

  // The mask is added to the attention scores: minus infinity removes a frame, zero leaves it as
  // it is.
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY), visible = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(t_max) * n, hidden);
  std::vector<uint8_t> active(static_cast<size_t>(n), 0);
  for (int32_t b = 0; b < n; ++b) {
    const Utterance& u = utts[static_cast<size_t>(b)];
    active[static_cast<size_t>(b)] = u.valid ? 1 : 0;
    // An utterance that is not decoded still sees one frame, so its rows stay finite.
    const int32_t open = u.valid ? std::min(t_max, u.t_enc) : 1;
    std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(b) * t_max, open, visible);
  }
  // The first window must fit the cache and stay a power of two, so a capacity of 40 gives 32.
  // Since kv_cap starts at 1024, this branch is reached only when the decoder context itself is
  // below 64.
  int32_t window = kInitialStepWindow;
  if (kv_cap < kInitialStepWindow) {
    window = 1;
    while (window * 2 <= kv_cap) window *= 2;
  }
  // Builds a step graph for a given cache window. The cross mask is uploaded on every build
  // because each new graph has its own input tensor, and only after allocation, when that tensor
  // has memory behind it. The lambda captures locals by reference, so it must not outlive this
  // call.
  const EncDecStepFn step = [&](int32_t n_kv, EncDecStepIO& io) -> transcribe_status {
    transcribe_status sst = new_compute_context(s, kStepContextBytes, kStepSteps);
    if (sst != TRANSCRIBE_OK) return sst;
    StepGraph sg = build_batched_step_graph(s->compute_ctx.get(), m->net, s->kv, n_kv, t_max, n, s->dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (allocate_graph(s, sg.graph, kStepSteps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(sg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io = sg.io();
    return TRANSCRIBE_OK;
  };
  std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(n));
  std::vector<uint8_t> reasons;
  st = batched_decode(s, s->sched.get(), step, prompt, window, budget, kv_cap, m->eos_id, n, active.data(), outputs,
                      nullptr, &reasons);
  if (st != TRANSCRIBE_OK) return st;
  const int64_t decode_us = now_us() - decode_start;

  int32_t decoded = 0;
  for (const Utterance& u : utts) decoded += u.valid ? 1 : 0;
  // The batch's times are split evenly over the decoded utterances: 900 ms over three gives 300 ms
  // each, whatever their lengths.
  const int32_t share = std::max(decoded, 1);
  for (int32_t b = 0; b < n; ++b) {
    const Utterance& u = utts[static_cast<size_t>(b)];
    UtteranceResult r;
    r.status = u.status;
    if (u.valid) {
      const std::vector<int32_t>& toks = outputs[static_cast<size_t>(b)];
      // The text leaves out special tokens unless the caller asked to keep them; raw_text below is
      // decoded from the full list.
      std::vector<int32_t> kept;
      for (int32_t id : toks) {
        if (params->keep_special_tags || !m->vocab.is_special(id)) kept.push_back(id);
      }
      r.text = m->vocab.decode(kept.data(), static_cast<int64_t>(kept.size()));
      if (!r.text.empty() && r.text[0] == ' ') r.text.erase(0, 1);
      r.raw_text = m->vocab.decode(toks.data(), static_cast<int64_t>(toks.size()));
      SegmentResult seg;
      seg.text = r.text;
      // No timestamps come out of this path, so the whole text forms a single segment with its
      // times left unset.
      r.segments.push_back(std::move(seg));
      r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
      r.has_result = true;
      const uint8_t reason = reasons[static_cast<size_t>(b)];
      // A decode that ran out of budget or fell into repetition still has has_result set, so its
      // partial text stays readable beside the error status.
      r.status = reason == kStopBudget       ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                 : reason == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                                             : TRANSCRIBE_OK;
      // This flag belongs to the session, so one cut-off utterance sets it for the whole batch.
      if (r.status != TRANSCRIBE_OK) s->truncated = true;
      r.mel_us = mel_us / share;
      r.encode_us = encode_us / share;
      r.decode_us = decode_us / share;
    }
    s->utterances.push_back(std::move(r));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   n, t_max, kv_cap, W, mel_us / 1000.0, encode_us / 1000.0, n, decode_us / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
