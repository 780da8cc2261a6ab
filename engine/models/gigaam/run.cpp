/*
 * Turns audio into text and timed tokens, for one clip or a batch. Log-mel features go through a
 * ggml encoder graph, the encoder output is copied back to host memory, and a CTC or RNN-T greedy
 * decoder reads it from there. Both entry points keep the order context, build, allocate, upload
 * inputs, compute, read back. The session holds the context, the buffers and the result, so a new
 * call replaces what the last one left. When any clip of a batch yields no features, the batch
 * runs clip by clip instead.
 */
#include <algorithm>
#include <cstdio>
#include <thread>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/models/gigaam/encoder.h"
#include "engine/models/gigaam/model.h"

namespace transcribe::gigaam {
namespace {

// 4 << 20 is 4,194,304 bytes; the size is the same for every clip length and batch size.
constexpr size_t kGigaamComputeCtxBytes = 4u << 20;

constexpr ComputeSteps kGigaamRunSteps{
    .new_context = "gigaam run: compute context allocation (out of memory; split long audio into shorter segments, "
                   "see transcribe_capabilities.max_audio_ms)",
    .new_scheduler = "gigaam run: ggml_backend_sched_new",
    .allocate = "gigaam run: encoder graph allocation (out of memory; split long audio into shorter segments, see "
                "transcribe_capabilities.max_audio_ms)",
    .compute = "gigaam: graph_compute"};
// Differs from the single-run steps only in the compute message, so a log line tells which path
// failed.
constexpr ComputeSteps kGigaamBatchSteps{.new_context = kGigaamRunSteps.new_context,
                                         .new_scheduler = kGigaamRunSteps.new_scheduler,
                                         .allocate = kGigaamRunSteps.allocate,
                                         .compute = "gigaam run_batch: graph_compute"};

// Without a callback the answer is no. A yes is also recorded in the session, so the reason
// outlives the returned status.
bool abort_asked(transcribe_session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

// Only warns; the run goes on. The count is 64-bit because multiplying by 1000 would overflow 32
// bits from 2,147,484 samples on. At 16000 Hz, 480000 samples give 30000 ms. A rate of zero or
// less returns before the division.
void warn_long_audio(const GigaamHParams& hp, int64_t n_samples) {
  if (hp.sample_rate <= 0 || n_samples * 1000 / hp.sample_rate <= kMaxAudioMs) return;
  const int limit_s = static_cast<int>(kMaxAudioMs / 1000);
  transcribe_log(TRANSCRIBE_LOG_WARN,
                 "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may "
                 "be degraded. Split long audio into <=%d s segments. See transcribe_capabilities.max_audio_ms.",
                 static_cast<double>(n_samples) / hp.sample_rate, limit_s, limit_s);
}

int32_t resolve_threads(int32_t n) {
  if (n >= 1) return n;
  // hardware_concurrency may return 0 when the count is unknown, which the clamp raises to 1; 16
  // cores give 8. An explicit request is not capped.
  return static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// Writes 0, 1, 2 and so on up to the tensor's length. The tensor needs its memory first, so this
// comes after allocate_graph.
void upload_positions(ggml_tensor* positions) {
  std::vector<int32_t> pos(static_cast<size_t>(positions->ne[0]));
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
}

void dump_stages(const GigaamEncoderGraph& eg) {
  if (!dump_enabled()) return;
  dump_encoder_taps(eg.taps, "enc");
  dump_tensor("enc.out", eg.out, "encoder.out");
}

}  // namespace

// Expects enc to hold T rows of d_model floats. batch_index only picks the dump name, with -1 for
// a single run. If the greedy decoder fails, the text and token fields are not touched.
transcribe_status decode(GigaamSession* s, const GigaamModel* m, const float* enc, int32_t T, int32_t batch_index) {
  const int64_t t0 = now_us();
  const GigaamHParams& hp = m->hparams;
  if (dump_enabled()) {
    char name[64];
    if (batch_index >= 0) {
      std::snprintf(name, sizeof name, "dec.enc_out.b%d", batch_index);
    } else {
      std::snprintf(name, sizeof name, "dec.enc_out");
    }
    dump_rows(name, enc, T, hp.d_model, "decoder.enc_out");
  }
  const transcribe_status st = hp.head_is_ctc
                                   ? ctc_greedy_decode(m->decoder, enc, T, &s->decoded)
                                   : rnnt_greedy_decode(m->decoder, enc, T, kMaxSymbolsPerFrame, &s->decoded);
  if (st != TRANSCRIBE_OK) return st;
  // The clock started before the dump, so with dumps on this includes writing them; building the
  // text is not counted.
  s->decode_us = now_us() - t0;
  std::vector<int32_t> ids;
  ids.reserve(s->decoded.size());
  for (const GigaamToken& t : s->decoded) ids.push_back(t.id);
  s->raw_text = m->vocab.decode(ids.data(), static_cast<int64_t>(ids.size()));
  // Drops one leading space at most, and raw_text keeps it. The empty check must come first
  // because front() on an empty string is undefined.
  s->text = !s->raw_text.empty() && s->raw_text.front() == ' ' ? s->raw_text.substr(1) : s->raw_text;
  s->has_result = true;
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  s->tokens.clear();
  for (const GigaamToken& t : s->decoded) {
    TokenResult r;
    r.id = t.id;
    r.text = m->vocab.token_to_piece(t.id);
    r.p = 0.0f;
    // A token covers exactly one frame: frame 5 runs from 5 * kFrameMs to 6 * kFrameMs.
    r.t0_ms = t.frame * kFrameMs;
    r.t1_ms = r.t0_ms + kFrameMs;
    r.seg_index = 0;
    r.word_index = -1;
    s->tokens.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // These casts are unchecked, so the session and its model must be the gigaam types.
  auto* s = static_cast<GigaamSession*>(session);
  const auto* m = static_cast<const GigaamModel*>(session->model);
  if (abort_asked(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  const GigaamHParams& hp = m->hparams;
  warn_long_audio(hp, n_samples);
  const int64_t t0 = now_us();
  int32_t n_frames = 0;
  transcribe_status st = compute_log_mel(m->frontend, samples, n_samples, s->n_threads, &s->features, &n_frames);
  if (st != TRANSCRIBE_OK) return st;
  s->mel_us = now_us() - t0;
  dump_rows("frontend.mel.out", s->features.data(), hp.num_mels, n_frames, "frontend.mel");
  if (n_frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;

  // The old pointer refers to a tensor in the previous compute context. Clearing it before that
  // context is replaced keeps an early return from leaving it dangling.
  s->encoder_out = nullptr;
  if ((st = new_compute_context(s, kGigaamComputeCtxBytes, kGigaamRunSteps)) != TRANSCRIBE_OK) return st;
  GigaamEncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, hp,
                                              {.n_mel_frames = n_frames, .device_name = m->backend_name.c_str()});
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, kGigaamRunSteps)) != TRANSCRIBE_OK) return st;
  // Inputs can be written only now: tensors have no backend memory until the graph is allocated.
  set_f32(eg.mel_in, s->features);
  dump_tensor("enc.mel.in", eg.mel_in, "encoder.mel");
  upload_positions(eg.positions);
  s->encode_us = 0;
  if ((st = compute_graph(s, eg.graph, kGigaamRunSteps, &s->encode_us)) != TRANSCRIBE_OK) return st;
  dump_stages(eg);
  s->encoder_out = eg.out;
  // The frame count comes from the graph, since subsampling changed it. With 75 frames and d_model
  // 768 the copy holds 57600 floats.
  const int32_t Tp = static_cast<int32_t>(eg.encoded->ne[1]);
  s->encoded.resize(static_cast<size_t>(Tp) * hp.d_model);
  ggml_backend_tensor_get(eg.encoded, s->encoded.data(), 0, s->encoded.size() * sizeof(float));
  if (!hp.head_is_ctc) dump_rows("rnnt.encoded", s->encoded.data(), Tp, hp.d_model, "encoder.encoded");
  return decode(s, m, s->encoded.data(), Tp, -1);
}

// One zero-padded graph encodes every utterance; masks keep the padding out of the subsampling,
// attention and convolutions when lengths differ, so each result equals its single run.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0 ||
      session->model == nullptr || session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<GigaamSession*>(session);
  const auto* m = static_cast<const GigaamModel*>(session->model);
  const GigaamHParams& hp = m->hparams;
  const int32_t n = n_utterances;
  s->utterances.clear();

  // Threads are split between clips first: 8 threads and 3 clips give 3 workers with 2 threads
  // each, while 20 clips give 8 workers with 1 each.
  const int32_t threads = resolve_threads(s->n_threads);
  const int32_t workers = std::max(1, std::min(threads, n));
  const int32_t fe_threads = std::max(1, threads / workers);
  std::vector<std::vector<float>> features(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  const int64_t t0 = now_us();
  // Each task writes only its own slots of features and frames, which were sized beforehand, so
  // the workers need no lock.
  const bool all_ok = run_parallel(n, workers, [&](int32_t i) {
    const auto u = static_cast<size_t>(i);
    return samples[i] != nullptr && n_samples[i] > 0 &&
           compute_log_mel(m->frontend, samples[i], n_samples[i], fe_threads, &features[u], &frames[u]) ==
               TRANSCRIBE_OK &&
           frames[u] >= 1;
  });
  const int64_t mel_us = now_us() - t0;
  // One bad clip must not sink the others, so each goes through run by itself and gets its own
  // status. Features are computed again there.
  if (!all_ok) {
    const transcribe_status st = run_utterances_serial(s, samples, n_samples, n, [&](const float* a, int32_t count) {
      const transcribe_status r = run(s, a, count, params);
      free_run_resources(s);
      s->after_run();
      return r;
    });
    s->reset_result();
    return st;
  }
  // Placed after the fallback because run gives this warning itself; earlier, it would appear
  // twice.
  for (int32_t i = 0; i < n; ++i) warn_long_audio(hp, n_samples[i]);
  const int32_t T = *std::max_element(frames.begin(), frames.end());
  // Frame counts 300, 280, 300 give T = 300 and need masks; equal counts have no padding to hide.
  const bool use_masks = std::any_of(frames.begin(), frames.end(), [T](int32_t f) { return f != T; });
  std::vector<float> packed;
  pack_padded_batch(packed, features, frames, hp.num_mels, T);

  s->encoder_out = nullptr;
  transcribe_status st = new_compute_context(s, kGigaamComputeCtxBytes, kGigaamBatchSteps);
  if (st != TRANSCRIBE_OK) return st;
  GigaamEncoderGraph eg = build_encoder_graph(
      s->compute_ctx.get(), m->weights, hp,
      {.n_mel_frames = T, .device_name = m->backend_name.c_str(), .batch = n, .use_masks = use_masks});
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, kGigaamBatchSteps)) != TRANSCRIBE_OK) return st;
  set_f32(eg.mel_in, packed);
  const int32_t Tp = static_cast<int32_t>(eg.encoded->ne[1]);
  std::vector<int32_t> enc_len(static_cast<size_t>(n), Tp);
  if (use_masks) {
    // The cap at Tp keeps a length from exceeding the rows the graph produced. The attention and
    // convolution masks take these shortened lengths, while the subsampling masks start from the
    // raw frame counts.
    for (size_t i = 0; i < enc_len.size(); ++i) enc_len[i] = std::min(Tp, subsampled_length(frames[i]));
    fill_additive_length_mask(eg.attn_pad_mask, enc_len, Tp, n);
    fill_binary_length_mask(eg.conv_pad_mask, enc_len, Tp, n);
    fill_subsampling_mask(eg.mask_s1, frames, 1);
    fill_subsampling_mask(eg.mask_s2, frames, 2);
  }
  upload_positions(eg.positions);
  int64_t encode_us = 0;
  if ((st = compute_graph(s, eg.graph, kGigaamBatchSteps, &encode_us)) != TRANSCRIBE_OK) return st;
  dump_stages(eg);
  // Every clip occupies Tp rows, padding included, so clip i starts at i * stride. Each is decoded
  // only up to its own enc_len, which leaves the padded rows unread.
  const int64_t stride = static_cast<int64_t>(Tp) * hp.d_model;
  s->encoded.resize(static_cast<size_t>(n * stride));
  ggml_backend_tensor_get(eg.encoded, s->encoded.data(), 0, s->encoded.size() * sizeof(float));
  st = collect_utterance_results(s, n, s->encoded.data(), stride, encode_us, mel_us,
                                 [&](int32_t i, const float* enc) {
                                   return decode(s, m, enc, enc_len[static_cast<size_t>(i)], i);
                                 });
  // decode reuses the session's single-result fields for each clip, so the last clip's result is
  // cleared once all are collected.
  s->reset_result();
  return st;
}

}  // namespace transcribe::gigaam
