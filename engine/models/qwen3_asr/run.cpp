// The qwen3_asr runs: one utterance (front end, encoder graph, chat prompt, prefill, greedy
// steps) and a batch (every phase once for all utterances, or one after another).
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/qwen3_asr/encoder.h"
#include "engine/models/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {
namespace {

// Byte sizes for the ggml context behind each graph: 16 << 20 is 16777216. The batch step graph is
// built in a context of the encoder size, the single-utterance one in the smaller step size.
constexpr size_t kQwenEncCtxBytes = size_t{16} << 20;
constexpr size_t kQwenPrefillCtxBytes = size_t{32} << 20;
constexpr size_t kQwenStepCtxBytes = size_t{8} << 20;
// Used twice: a prompt that leaves fewer free positions than this is refused, and
// generation_budget receives it as the minimum answer length.
constexpr int32_t kQwenMinOutput = 256;
// The chat frame around the context, audio and hint tokens (15), plus a reserve for the hint and
// the model's "language <Name><asr_text>" answer.
constexpr int32_t kQwenPromptReserve = 271;
constexpr const char* kQwenRunLabel = "qwen3_asr run";

// Names for the prefill graph's tensors. Dumps are labelled with ggml_get_name, so a name changed
// here can also change what a dump reader has to look for.
const speech_lm::PrefillNames kQwenPrefillNames = {
    .input_ids = "dec.input_ids",
    .audio = "dec.enc_out",
    .positions = "dec.positions",
    .mask = "dec.attn_mask",
    .token_emb = "dec.token_emb",
    .audio_injected = "dec.audio_injected",
    .block_fmt = "dec.block.%d.out",
    .before_head = "dec.out_before_head",
    .logits = "dec.logits_raw",
};

// The session limit can only shorten the model's context. With a model maximum of 4096, a limit of
// 2048 gives 2048, while 0, a negative value or 8192 gives 4096.
int32_t qwen_context_length(const QwenAsrSession* s, const Hparams& hp) {
  const int32_t n = s->context_limit;
  return n > 0 && n < hp.dec_max_position_embeddings ? n : hp.dec_max_position_embeddings;
}

// The graph decides the mask's element type, so the float values are converted to half precision
// when the tensor asks for it. m must have as many elements as the tensor.
void qwen_upload_mask(ggml_tensor* t, const std::vector<float>& m) {
  if (t->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(m.size());
    ggml_fp32_to_fp16_row(m.data(), h.data(), static_cast<int64_t>(m.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
  } else {
    set_f32(t, m);
  }
}

// The session's result from a parsed utterance.
void qwen_publish(transcribe_session* s, const UtteranceResult& r) {
  s->text = r.text;
  s->raw_text = r.raw_text;
  s->language = r.language;
  s->timestamp_kind = r.timestamp_kind;
  s->segments = r.segments;
  // This path yields segments but no token or word lists, so those of an earlier run are dropped
  // rather than left beside the new text.
  s->tokens.clear();
  s->words.clear();
  s->has_result = true;
}

// Front end and encoder of one utterance into s->enc_out; *t_enc gets the audio-token count.
transcribe_status qwen_encode_one(QwenAsrSession* s, const QwenAsrModel* m, const float* samples, int32_t n_samples,
                                  int32_t* t_enc) {
  const Hparams& hp = m->hparams;
  int64_t t0 = now_us();
  int32_t n_mels = 0, n_frames = 0;
  // n_mels and n_frames are filled by reference and describe the layout of mel_buf for the steps
  // below.
  const transcribe_status fst = m->mel->compute(samples, static_cast<size_t>(n_samples), s->mel_buf, n_mels, n_frames,
                                                s->n_threads, 0);
  if (fst != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)",
                   transcribe_status_string(fst));
    return fst;
  }
  s->mel_us = now_us() - t0;
  const ChunkGeometry geo = chunk_geometry(n_frames, hp);
  // Audio too short to give a single encoder chunk ends here, before a graph with an empty
  // dimension is built.
  if (geo.n_chunks < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const ComputeSteps steps{.new_context = "qwen3_asr run: ggml_init for compute_ctx",
                           .new_scheduler = "qwen3_asr run: ggml_backend_sched_new",
                           .allocate = "qwen3_asr run: encoder graph allocation (out of memory)",
                           .compute = "qwen3_asr run: encoder graph compute"};
  // The graph lives in the session's compute context, so the order is fixed: new context, build,
  // allocate, set inputs, compute, read back.
  if (transcribe_status st = new_compute_context(s, kQwenEncCtxBytes, steps); st != TRANSCRIBE_OK) return st;
  const EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, hp, geo, s->enc_use_flash);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const bool dumping = dump_enabled();
  if (dumping) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s->mel_buf.data(), static_cast<int64_t>(n_mels) * n_frames, shape, 2,
                  "frontend.mel.norm");
    // The marks must precede allocation. The scheduler may reuse the memory of an intermediate
    // tensor that is not an output, and a later dump would then read other data. The expand call
    // also makes sure the tensor belongs to the graph.
    for (ggml_tensor* t : {eg.subsample, eg.pos_add, eg.block0, eg.block_last, eg.ln_post}) {
      if (t != nullptr) ggml_build_forward_expand(eg.graph, dump_mark_output(t));
    }
  }
  if (transcribe_status st = allocate_graph(s, eg.graph, steps); st != TRANSCRIBE_OK) return st;
  std::vector<float> packed;
  // Inputs can be written only now, since the tensors have no memory before allocation.
  pack_mel_chunks(s->mel_buf.data(), n_mels, n_frames, geo, packed);
  set_f32(eg.mel_in, packed);
  set_f32(eg.pos_in, sinusoid_positions(hp.enc_d_model, geo.per_chunk_aftercnn, 10000.0));
  qwen_upload_mask(eg.mask_in, encoder_attention_mask(geo));
  // Starts from zero so that the time of an earlier utterance is not carried into this one.
  s->encode_us = 0;
  if (transcribe_status st = compute_graph(s, eg.graph, steps, &s->encode_us); st != TRANSCRIBE_OK) return st;
  if (dumping) {
    for (ggml_tensor* t : {eg.subsample, eg.pos_add, eg.block0, eg.block_last, eg.ln_post, eg.out}) {
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, "encoder");
    }
  }
  // The result is copied to host memory because the prefill replaces the compute context this
  // graph lives in. The buffer is counted in floats and the copy in bytes, which relies on a
  // 32-bit float output.
  s->enc_out.resize(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, ggml_nbytes(eg.out));
  *t_enc = geo.valid_tokens;
  return TRANSCRIBE_OK;
}

// The single and the batched cache both take their shape and element type from here, so they
// follow the same session setting.
speech_lm::KvShape qwen_kv_shape(const QwenAsrSession* s, const Hparams& hp) {
  return speech_lm::kv_shape_of(hp, cache_type_for(s->kv_type));
}

// The session's single-lane cache holding at least n positions, cleared.
transcribe_status qwen_ensure_kv(QwenAsrSession* s, const QwenAsrModel* m, int32_t n) {
  return speech_lm::ensure_run_kv_cache(s->kv, m->backend, n, qwen_kv_shape(s, m->hparams), names::kArchitecture);
}

// Returns the first index when several values tie for the maximum. An empty vector gives 0, which
// is not a real choice, so callers must pass logits.
int32_t qwen_argmax(const std::vector<float>& v) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

}  // namespace

// Works in one line: encode the audio, assemble the prompt around the audio tokens, run the prompt
// through the decoder once, then extend it token by token. Each phase uses a fresh compute
// context, and only host copies and the key/value cache pass from one to the next. A stop by
// repetition or by budget still publishes the text before its error status is returned.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The casts are unchecked, so the session and its model must be those of this architecture.
  auto* s = static_cast<QwenAsrSession*>(session);
  const auto* m = static_cast<const QwenAsrModel*>(session->model);
  const Hparams& hp = m->hparams;
  // Polled before any work, so a cancelled request costs neither features nor an encoder pass.
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  std::vector<int32_t> hint;
  // A null and an empty language both mean that the model names the language itself. The flag also
  // tells parse_transcript which of the two answer forms to expect.
  const bool has_hint = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  if (has_hint) {
    // Resolved before the encoder runs, so an unsupported language fails early.
    if (transcribe_status st = build_language_hint(m->vocab, params->language, hint); st != TRANSCRIBE_OK) return st;
  }
  dump_init();
  if (!m->mel) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  int32_t t_enc = 0;
  if (transcribe_status st = qwen_encode_one(s, m, samples, n_samples, &t_enc); st != TRANSCRIBE_OK) return st;
  // The decode time starts here and so covers prompt assembly, prefill, the steps and parsing, not
  // just the token loop.
  const int64_t t_decode = now_us();
  const int32_t context = qwen_context_length(s, hp);
  std::vector<int32_t> ctx_tokens;
  // Positions left for the caller's context text. A 4096 context with 3 hint tokens and 375 audio
  // tokens leaves 4096 - 3 - 375 - 271 = 3447.
  const int32_t budget = context - static_cast<int32_t>(hint.size()) - t_enc - kQwenPromptReserve;
  if (transcribe_status st = build_context_prompt(m->vocab, params, budget, ctx_tokens); st != TRANSCRIBE_OK) {
    return st;
  }
  std::vector<int32_t> prompt;
  std::vector<int64_t> audio_pos;
  assemble_prompt(hp, m->chat, t_enc, ctx_tokens, has_hint ? &hint : nullptr, prompt, audio_pos);
  const int32_t t_prompt = static_cast<int32_t>(prompt.size());
  // Index of the first audio token. The prefill receives just this start and t_enc, so the audio
  // tokens must form one unbroken run in the prompt.
  const int32_t prefix_len = static_cast<int32_t>(audio_pos.front());
  // A prompt of 3840 tokens in a 4096 context just passes, as 3840 + 256 equals 4096; one more
  // token is refused.
  if (context < t_prompt + kQwenMinOutput) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                   "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                   "it into segments.",
                   t_enc, t_prompt - t_enc, context, t_prompt + kQwenMinOutput);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  // The answer length follows the audio length, with the free part of the context as its limit.
  // The check above guarantees that this limit is at least kQwenMinOutput.
  const int32_t max_new = speech_lm::generation_budget(t_enc, m->context_budget.audio_ms_per_token, kQwenMinOutput,
                                                       context - t_prompt);
  // The cache has to hold prompt and answer together, since the steps append behind the prompt's
  // positions.
  const int32_t n_kv = speech_lm::kv_size_pow2(t_prompt + max_new, context);
  if (transcribe_status st = qwen_ensure_kv(s, m, n_kv); st != TRANSCRIBE_OK) return st;

  const ComputeSteps psteps{.new_context = "qwen3_asr run: ggml_init for compute_ctx",
                            .new_scheduler = "qwen3_asr run: ggml_backend_sched_new",
                            .allocate = "qwen3_asr run: prefill graph allocation (out of memory)",
                            .compute = "qwen3_asr run: prefill graph compute"};
  if (transcribe_status st = new_compute_context(s, kQwenPrefillCtxBytes, psteps); st != TRANSCRIBE_OK) return st;
  const speech_lm::Prefill pg =
      speech_lm::build_prefill(s->compute_ctx.get(), m->weights.dec, m->dec_hp, s->kv, t_prompt, t_enc, prefix_len,
                               s->dec_use_flash, /*last_only=*/!dump_enabled(), 0, 1, kQwenPrefillNames,
                               "qwen3_asr");
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Entries may be null when the graph has no such tensor, so both loops test them. The same list
  // is marked before allocation and dumped after compute.
  const ggml_tensor* prefill_dumps[] = {pg.token_emb, pg.audio_injected, pg.block0, pg.block_last, pg.before_head,
                                        pg.logits};
  if (dump_enabled()) {
    for (const ggml_tensor* t : prefill_dumps) {
      if (t != nullptr) ggml_build_forward_expand(pg.graph, dump_mark_output(const_cast<ggml_tensor*>(t)));
    }
  }
  if (transcribe_status st = allocate_graph(s, pg.graph, psteps); st != TRANSCRIBE_OK) return st;
  std::vector<int32_t> positions(static_cast<size_t>(t_prompt));
  // Positions start at 0 because the cache was cleared for this utterance.
  for (int32_t i = 0; i < t_prompt; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  set_f32(pg.audio, s->enc_out);
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const std::vector<ggml_fp16_t> mask = speech_lm::causal_mask(t_prompt);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  int64_t prefill_us = 0;
  if (transcribe_status st = compute_graph(s, pg.graph, psteps, &prefill_us); st != TRANSCRIBE_OK) return st;
  // The prompt now fills cache positions 0 to t_prompt - 1, and the first step writes at t_prompt.
  s->kv.n_past = s->kv.n_cached = t_prompt;
  if (dump_enabled()) {
    for (const ggml_tensor* t : prefill_dumps) {
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, "decoder");
    }
  }
  std::vector<float> logits(static_cast<size_t>(ggml_nelements(pg.logits)));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
  std::vector<int32_t> generated{qwen_argmax(logits)};

  const ComputeSteps ssteps{.new_context = "qwen3_asr step: compute context allocation (out of memory)",
                            .new_scheduler = "qwen3_asr run: ggml_backend_sched_new",
                            .allocate = "qwen3_asr step: decode graph allocation (out of memory)",
                            .compute = "qwen3_asr step: graph compute"};
  // The prefill logits must already be on the host here, because this call replaces the context
  // that holds their graph.
  if (transcribe_status st = new_compute_context(s, kQwenStepCtxBytes, ssteps); st != TRANSCRIBE_OK) return st;
  // The cache holds at least n_kv positions and may be larger, so the step window stays at the
  // size this utterance needs and never exceeds the capacity.
  const int32_t max_n_kv = std::min(n_kv, s->kv.capacity);
  // One graph of one lane is built and allocated once, then handed to the loop for all steps.
  const speech_lm::Step sg = speech_lm::build_step(s->compute_ctx.get(), m->weights.dec, m->dec_hp, s->kv, max_n_kv, 1,
                                                   s->dec_use_flash, "qwen3_asr");
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate_graph(s, sg.graph, ssteps); st != TRANSCRIBE_OK) return st;
  set_session_threads(s);
  speech_lm::DecodeResult dr;
  s->prefill_us = prefill_us;
  const int64_t t_steps = now_us();
  // generated goes in with the token chosen by the prefill already in it, and the loop adds the
  // following ones.
  if (transcribe_status st = speech_lm::greedy_decode(s, s->sched.get(), sg, t_prompt, max_n_kv, hp.eos_id, max_new,
                                                      kQwenRunLabel, generated, &dr);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->steps_us = now_us() - t_steps;
  s->steps = dr.steps;
  // A repetition sets both flags, an exhausted budget only truncated, and a normal end token
  // neither.
  if (dr.stop == speech_lm::DecodeStop::repetition) s->truncated = s->repetition_stopped = true;
  if (dr.stop == speech_lm::DecodeStop::budget) s->truncated = true;
  UtteranceResult r;
  // The sample count and rate give the parser the utterance's duration.
  parse_transcript(r, m->vocab, hp.eos_id, m->mel->config().sample_rate, generated, has_hint, n_samples);
  qwen_publish(s, r);
  s->decode_us = now_us() - t_decode;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "qwen3_asr perf breakdown:\n  frontend=%.1fms\n  encoder compute=%.1fms (%zu floats)\n  prefill "
                   "compute=%.1fms (T_prompt=%d, vocab=%zu)\n  step loop: %d steps\n  total=%.1fms",
                   s->mel_us / 1000.0, s->encode_us / 1000.0, s->enc_out.size(), prefill_us / 1000.0, t_prompt,
                   logits.size(), dr.steps, (s->mel_us + s->encode_us + s->decode_us) / 1000.0);
  }
  // Reported only after publishing, so a caller that gets one of these errors still finds the
  // partial text in the session.
  if (dr.stop == speech_lm::DecodeStop::repetition) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (dr.stop == speech_lm::DecodeStop::budget) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  // Each utterance passes through run() with its own prompt budget and cache size, which is why
  // the batched path can fall back to this one when a shared prompt does not fit.
  return run_utterances_serial(session, samples, n_samples, n, [&](const float* x, int32_t count) {
    return run(session, x, count, params);
  });
}

namespace {

// One utterance's state across the batched phases. Its index is also its lane in each graph, so a
// failed utterance keeps its place and is skipped by the ok flag instead of being removed.
struct QwenBatchItem {
  // Set once the features exist; cleared again when the audio gives no chunk or the prompt is too
  // long.
  bool ok = false;
  std::vector<float> mel;
  int32_t n_frames = 0;
  std::vector<float> enc;
  int32_t t_enc = 0;
  int32_t n_chunks = 0;
  std::vector<int32_t> prompt;
  // The token the prefill chose, which seeds the lane before the step loop.
  int32_t first = 0;
  std::vector<int32_t> generated;
  // Starts as an error, so an utterance that drops out without a more exact reason still reports a
  // failure.
  int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // A kStop code from decode_lanes, turned into the utterance's status when results are appended.
  uint8_t stop = 0;
};

// Features are computed in parallel, one utterance per task, then one encoder graph handles the
// whole batch padded to the longest utterance. Failures of a single utterance only clear its ok
// flag; the returned status concerns the shared graph.
transcribe_status qwen_encode_all_batched(QwenAsrSession* s, const QwenAsrModel* m, const float* const* samples,
                                          const int32_t* counts, int32_t n, std::vector<QwenBatchItem>& items,
                                          int64_t* mel_us, int64_t* enc_us) {
  const Hparams& hp = m->hparams;
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_thread_count(8);
  const int64_t t0 = now_us();
  // Each task writes only its own item, so no lock is needed. The front end gets one thread per
  // call because the parallelism is already across utterances.
  run_parallel(n, threads, [&](int32_t i) {
    QwenBatchItem& it = items[static_cast<size_t>(i)];
    // Null or empty audio counts as handled but leaves ok false, so the lane is later reported as
    // an invalid argument.
    if (samples[i] == nullptr || counts[i] <= 0) return true;
    int32_t bins = 0;
    if (m->mel->compute(samples[i], static_cast<size_t>(counts[i]), it.mel, bins, it.n_frames, 1, 0) != TRANSCRIBE_OK) {
      return false;
    }
    it.ok = true;
    return true;
  });
  *mel_us += now_us() - t0;
  int32_t n_chunks_max = 0;
  for (QwenBatchItem& it : items) {
    if (!it.ok) continue;
    const ChunkGeometry g = chunk_geometry(it.n_frames, hp);
    if (g.n_chunks < 1) {
      it.ok = false;
      continue;
    }
    it.t_enc = g.valid_tokens;
    it.n_chunks = g.n_chunks;
    n_chunks_max = std::max(n_chunks_max, g.n_chunks);
  }
  // No utterance can be encoded, which is not an error of the batch: the items carry their own
  // failures and the caller sees empty lanes.
  if (n_chunks_max == 0) return TRANSCRIBE_OK;
  const ComputeSteps steps{.new_context = "qwen3_asr run_batch: ggml_init for compute_ctx",
                           .new_scheduler = "qwen3_asr run_batch: ggml_backend_sched_new",
                           .allocate = "qwen3_asr run_batch: encoder graph allocation (out of memory)",
                           .compute = "qwen3_asr run_batch: encoder graph compute"};
  if (transcribe_status st = new_compute_context(s, kQwenEncCtxBytes, steps); st != TRANSCRIBE_OK) return st;
  // The graph has n lanes, failed ones included, so that a lane number always equals the utterance
  // index.
  const EncoderGraphBatched eg =
      build_encoder_graph_batched(s->compute_ctx.get(), m->weights, hp, n_chunks_max, n, s->enc_use_flash);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate_graph(s, eg.graph, steps); st != TRANSCRIBE_OK) return st;
  // Floats in one chunk: with a window of 8 and 16 mel bins, 16 frames * 16 bins = 256.
  const size_t cf = static_cast<size_t>(2 * hp.enc_n_window), M = static_cast<size_t>(hp.enc_num_mel_bins);
  const size_t chunk_floats = cf * M;
  // Zero-filled, so chunks past an utterance's end and the lanes of failed utterances hold
  // silence-like padding instead of stale memory.
  std::vector<float> mel_in(chunk_floats * static_cast<size_t>(n) * static_cast<size_t>(n_chunks_max), 0.0f);
  std::vector<float> packed;
  for (int32_t b = 0; b < n; ++b) {
    const QwenBatchItem& it = items[static_cast<size_t>(b)];
    if (!it.ok) continue;
    const ChunkGeometry g = chunk_geometry(it.n_frames, hp);
    // The frame data is read with the model's bin count, so the front end must produce exactly
    // that many bins.
    pack_mel_chunks(it.mel.data(), hp.enc_num_mel_bins, it.n_frames, g, packed);
    // Lane b starts after b full lanes of n_chunks_max chunks. With 2 chunks of 256 floats, lane 1
    // starts at 512 even if lane 0 used only one chunk.
    std::copy(packed.begin(), packed.end(),
              mel_in.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(b) * n_chunks_max * chunk_floats));
  }
  set_f32(eg.mel_in, mel_in);
  set_f32(eg.pos_in, sinusoid_positions(hp.enc_d_model, eg.per_chunk_aftercnn, 10000.0));
  const size_t T = static_cast<size_t>(eg.t_max);
  // One T by T mask per lane, closed everywhere at first. Opening the valid columns afterwards
  // keeps padded tokens from being attended to.
  std::vector<float> mask(T * T * static_cast<size_t>(n), -INFINITY);
  for (int32_t b = 0; b < n; ++b) {
    const QwenBatchItem& it = items[static_cast<size_t>(b)];
    // At least one column stays open, even for a failed lane. A row of only minus infinity would
    // make softmax yield NaN.
    const size_t open = static_cast<size_t>(it.ok ? std::max(it.t_enc, 1) : 1);
    for (size_t r = 0; r < T; ++r) {
      // Each row of the lane opens the same leading columns. With T = 4 and 3 valid tokens,
      // columns 0 to 2 become 0 and column 3 stays at minus infinity, in the padded row too.
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>((static_cast<size_t>(b) * T + r) * T), open, 0.0f);
    }
  }
  qwen_upload_mask(eg.mask_in, mask);
  if (transcribe_status st = compute_graph(s, eg.graph, steps, enc_us); st != TRANSCRIBE_OK) return st;
  std::vector<float> out(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, out.data(), 0, ggml_nbytes(eg.out));
  const size_t O = static_cast<size_t>(hp.enc_output_dim);
  for (int32_t b = 0; b < n; ++b) {
    QwenBatchItem& it = items[static_cast<size_t>(b)];
    if (!it.ok) continue;
    const auto first = out.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(b) * T * O);
    // Lanes lie T rows apart in the output, but only the first t_enc rows are real. Trimming here
    // gives the prefill exactly the number of rows it announces as n_audio.
    it.enc.assign(first, first + static_cast<ptrdiff_t>(static_cast<size_t>(it.t_enc) * O));
  }
  return TRANSCRIBE_OK;
}

// Runs the prompts through the decoder in one pass, padded to P, the longest of them.
// s->kv_batched must already be sized for this number of lanes. On success each item receives its
// first token.
transcribe_status qwen_prefill_batched(QwenAsrSession* s, const QwenAsrModel* m, std::vector<QwenBatchItem>& items,
                                       int32_t prefix_len, int32_t P) {
  const int32_t n = static_cast<int32_t>(items.size());
  const int64_t H = m->hparams.dec_hidden_size;
  const ComputeSteps steps{.new_context = "qwen3_asr run_batch: ggml_init for compute_ctx",
                           .new_scheduler = "qwen3_asr run_batch: ggml_backend_sched_new",
                           .allocate = "qwen3_asr run_batch: prefill graph allocation (out of memory)",
                           .compute = "qwen3_asr run_batch: prefill graph compute"};
  if (transcribe_status st = new_compute_context(s, kQwenPrefillCtxBytes, steps); st != TRANSCRIBE_OK) return st;
  const speech_lm::PrefillBatched pg = speech_lm::build_prefill_batched(
      s->compute_ctx.get(), m->weights.dec, m->dec_hp, s->kv_batched, P, n, s->dec_use_flash, "qwen3_asr");
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate_graph(s, pg.graph, steps); st != TRANSCRIBE_OK) return st;
  // The lanes hold pointers into items, which must not be resized while the inputs are being set.
  // One prefix_len serves the whole batch, because the part before the audio is built from the
  // same shared tokens.
  speech_lm::set_prefill_batched_inputs(pg, P, n, static_cast<int32_t>(H), [&](int32_t b) {
    const QwenBatchItem& it = items[static_cast<size_t>(b)];
    return speech_lm::PrefillLane{
        .active = it.ok, .prompt = &it.prompt, .audio = it.enc.data(), .n_audio = it.t_enc, .audio_start = prefix_len};
  });
  // The prefill time is dropped: decode times reported for a batch cover only the step loop.
  int64_t unused_us = 0;
  if (transcribe_status st = compute_graph(s, pg.graph, steps, &unused_us); st != TRANSCRIBE_OK) return st;
  if (dump_enabled()) dump_tensor(ggml_get_name(pg.logits), pg.logits, "decoder");
  // Failed lanes get a value here too; it has no meaning, and the ok flag tells the step loop to
  // ignore it.
  const std::vector<int32_t> first = speech_lm::prefill_batched_first(pg, n);
  for (int32_t b = 0; b < n; ++b) items[static_cast<size_t>(b)].first = first[static_cast<size_t>(b)];
  return TRANSCRIBE_OK;
}

}  // namespace

// Offers the front end and encoder of the batched path without any decoding. The outputs always
// get n entries, and a failed utterance keeps an empty vector and a count of 0. Both time pointers
// must be non-null; the feature time is added to its target, so the caller sets the starting
// value.
transcribe_status encode_all_batched(QwenAsrSession* session, const float* const* samples, const int32_t* counts,
                                     int32_t n, std::vector<std::vector<float>>& enc, std::vector<int32_t>& t_enc,
                                     int64_t* mel_us, int64_t* enc_us) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = static_cast<const QwenAsrModel*>(session->model);
  if (m == nullptr || !m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<QwenBatchItem> items(static_cast<size_t>(n));
  const transcribe_status st = qwen_encode_all_batched(session, m, samples, counts, n, items, mel_us, enc_us);
  enc.assign(static_cast<size_t>(n), {});
  t_enc.assign(static_cast<size_t>(n), 0);
  for (size_t b = 0; b < items.size(); ++b) {
    if (!items[b].ok) continue;
    enc[b] = std::move(items[b].enc);
    t_enc[b] = items[b].t_enc;
  }
  return st;
}

// Shares one context prompt, one encoder graph, one cache and one step graph between the
// utterances. Results go to s->utterances in input order, each with its own status, while the
// return value reports faults that stop the whole batch. The fallbacks to the serial path come
// before the first result is appended, so no utterance appears twice.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<QwenAsrSession*>(session);
  const auto* m = static_cast<const QwenAsrModel*>(session->model);
  if (!m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  // Dumps do not send a batch down the serial path: there its utterances would overwrite one
  // another's, while the lock-step lanes dump every step's logits of every lane.
  if (!s->dec_use_flash || n == 1) return run_batch_serial(session, samples, n_samples, n, params);
  const Hparams& hp = m->hparams;
  std::vector<int32_t> hint;
  const bool has_hint = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  // The builder's own status: a tokenizer without "<asr_text>" is a model fault, not a language.
  if (has_hint) {
    if (transcribe_status st = build_language_hint(m->vocab, params->language, hint); st != TRANSCRIBE_OK) return st;
  }
  const int32_t context = qwen_context_length(s, hp);
  const int32_t n_hint = static_cast<int32_t>(hint.size());
  std::vector<int32_t> ctx_tokens;
  // The context text is tokenized once, with no audio subtracted from the room yet; the loop below
  // checks the fit per utterance. If it fails even so, the serial path builds it for each
  // utterance separately.
  if (build_context_prompt(m->vocab, params, std::max(context - n_hint - kQwenPromptReserve, 0), ctx_tokens) !=
      TRANSCRIBE_OK) {
    return run_batch_serial(session, samples, n_samples, n, params);
  }
  std::vector<QwenBatchItem> items(static_cast<size_t>(n));
  int64_t mel_us = 0, enc_us = 0;
  if (transcribe_status st = qwen_encode_all_batched(s, m, samples, n_samples, n, items, &mel_us, &enc_us);
      st != TRANSCRIBE_OK) {
    return st;
  }
  int32_t P = 0, e_max = 0, prefix_len = 0;
  std::vector<int64_t> audio_pos;
  for (int32_t b = 0; b < n; ++b) {
    QwenBatchItem& it = items[static_cast<size_t>(b)];
    it.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!it.ok) continue;
    // The shared context is too long beside this utterance's audio. With a 4096 context, 3 hint
    // and 375 audio tokens, more than 3447 context tokens send the batch to run(), which applies a
    // budget per utterance.
    if (std::max(context - kQwenPromptReserve - n_hint - it.t_enc, 0) < static_cast<int32_t>(ctx_tokens.size())) {
      return run_batch_serial(session, samples, n_samples, n, params);
    }
    assemble_prompt(hp, m->chat, it.t_enc, ctx_tokens, has_hint ? &hint : nullptr, it.prompt, audio_pos);
    // Same value for each lane, since the tokens before the audio do not depend on the audio's
    // length.
    prefix_len = static_cast<int32_t>(audio_pos.front());
    const int32_t len = static_cast<int32_t>(it.prompt.size());
    // An overlong utterance only loses its own lane. It leaves before P and e_max are updated, so
    // it does not enlarge the shared graphs.
    if (context < len + kQwenMinOutput) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                     "%d-token context. See transcribe_capabilities.max_audio_ms.",
                     b, it.t_enc, len - it.t_enc, context);
      it.ok = false;
      it.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    P = std::max(P, len);
    e_max = std::max(e_max, it.t_enc);
  }
  // Appends exactly one result per utterance, failed ones with their status and no transcript.
  // Batch times are split evenly by integer division, so 9000 us over 3 valid lanes gives 3000
  // each. valid must not be zero.
  auto append_all = [&](int64_t steps_us, int32_t valid) {
    for (int32_t b = 0; b < n; ++b) {
      QwenBatchItem& it = items[static_cast<size_t>(b)];
      UtteranceResult r;
      if (it.ok) {
        parse_transcript(r, m->vocab, hp.eos_id, m->mel->config().sample_rate, it.generated, has_hint, n_samples[b]);
        it.status = it.stop == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                    : it.stop == kStopBudget   ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                               : TRANSCRIBE_OK;
        // The session flag covers the batch as a whole: one lane stopped early is enough to set
        // it.
        if (it.stop != kStopEnded) s->truncated = true;
      }
      r.status = it.status;
      r.mel_us = mel_us / valid;
      r.encode_us = enc_us / valid;
      r.decode_us = steps_us / valid;
      s->utterances.push_back(std::move(r));
    }
  };
  // No prompt was assembled, so there is nothing to decode. The statuses are still delivered, and
  // the divisor 1 avoids a division by zero.
  if (P == 0) {
    append_all(0, 1);
    return TRANSCRIBE_OK;
  }
  // One budget for the batch, taken from the longest audio and the longest prompt, so that the
  // lane with the least free context still fits.
  const int32_t max_new = speech_lm::generation_budget(e_max, m->context_budget.audio_ms_per_token, kQwenMinOutput,
                                                       context - P);
  const int32_t n_kv = speech_lm::kv_size_pow2(P + max_new, context);
  // Cleared before the cache is touched, so that a failed allocation does not leave the old sizes
  // on record. They are set again only after success.
  s->kv_batched_n = s->kv_batched_ctx = 0;
  if (transcribe_status st = speech_lm::ensure_batch_kv_cache(s->kv_batched, m->backend, n_kv, n, qwen_kv_shape(s, hp),
                                                             names::kArchitecture);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->kv_batched_n = n;
  s->kv_batched_ctx = n_kv;
  if (transcribe_status st = qwen_prefill_batched(s, m, items, prefix_len, P); st != TRANSCRIBE_OK) return st;
  // No compute label is needed: compute_graph is not called with these steps, as decode_lanes runs
  // the graph.
  const ComputeSteps steps{.new_context = "qwen3_asr run_batch: ggml_init for compute_ctx",
                           .new_scheduler = "qwen3_asr run_batch: ggml_backend_sched_new",
                           .allocate = "qwen3_asr run_batch: step graph allocation (out of memory)",
                           .compute = nullptr};
  if (transcribe_status st = new_compute_context(s, kQwenEncCtxBytes, steps); st != TRANSCRIBE_OK) return st;
  const speech_lm::Step sg = speech_lm::build_step(s->compute_ctx.get(), m->weights.dec, m->dec_hp, s->kv_batched,
                                                   n_kv, n, s->dec_use_flash, "qwen3_asr");
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate_graph(s, sg.graph, steps); st != TRANSCRIBE_OK) return st;
  set_session_threads(s);
  speech_lm::StepLanes lanes(n);
  int32_t valid = 0;
  for (int32_t b = 0; b < n; ++b) {
    const QwenBatchItem& it = items[static_cast<size_t>(b)];
    // Each lane continues from its own prompt length, not from the padded length P. A failed lane
    // is registered as inactive.
    lanes.after_prefill(b, it.ok, it.prompt.size(), it.first, it.first);
    valid += it.ok ? 1 : 0;
  }
  CausalDecodeTiming timing;
  std::vector<uint8_t> reasons;
  // The lanes advance together through one graph. The call returns a stop reason per lane, which
  // is stored beside the tokens.
  if (transcribe_status st = speech_lm::decode_lanes(s, sg, n_kv, hp.eos_id, max_new, lanes, &timing, &reasons);
      st != TRANSCRIBE_OK) {
    return st;
  }
  for (int32_t b = 0; b < n; ++b) {
    items[static_cast<size_t>(b)].generated = std::move(lanes.tokens[static_cast<size_t>(b)]);
    items[static_cast<size_t>(b)].stop = reasons[static_cast<size_t>(b)];
  }
  // The divisor is kept at 1 or more, as the even split of the times requires.
  append_all(timing.elapsed_us, std::max(valid, 1));
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                   "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  step_loop=%.1fms (%.2fms/step)",
                   n, valid, n_kv, timing.n_computes, valid, (mel_us + enc_us) / 1000.0, mel_us / 1000.0,
                   enc_us / 1000.0, timing.elapsed_us / 1000.0,
                   timing.n_computes > 0 ? timing.elapsed_us / 1000.0 / timing.n_computes : 0.0);
  }
  // Success here means that the batch ran through; single utterances may still carry an error in
  // their own status.
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
