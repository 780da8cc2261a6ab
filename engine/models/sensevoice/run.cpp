/*
 * Turns audio samples into text: the frontend makes stacked feature frames, the encoder graph
 * turns them into log-probabilities, and decode() reduces those to tokens and a result in the
 * session. run() handles one clip; run_batch() pads several to a common length and computes them
 * in one graph, or falls back to run() per clip when a clip gives no features. Both follow the
 * order the graph needs: new context, build, allocate, upload inputs, compute, read back. The
 * session's buffers and result fields are shared by these steps, so decode() expects them to have
 * been reset before it appends.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/blocks/sanm.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/token_scoring.h"
#include "engine/models/sensevoice/encoder.h"
#include "engine/models/sensevoice/model.h"

namespace transcribe::sensevoice {
namespace {

// 8 MiB, the same for single runs and batches whatever the audio length.
constexpr size_t kSenseVoiceComputeCtxBytes = 8u << 20;
// The event and emotion prefix rows every run uses.
constexpr int32_t kEventRow = 1;
// The event and emotion rows are fixed here; unlike the language and normalisation rows they have
// no metadata key.
constexpr int32_t kEmotionRow = 2;

constexpr ComputeSteps kSenseVoiceRunSteps{
    .new_context = "sensevoice run: compute context allocation (out of memory; split long audio into shorter "
                   "segments, see transcribe_capabilities.max_audio_ms)",
    .new_scheduler = "sensevoice run: ggml_backend_sched_new",
    .allocate = "sensevoice run: encoder graph allocation (out of memory; split long audio into shorter segments, "
                "see transcribe_capabilities.max_audio_ms)",
    .compute = "sensevoice run: graph compute"};
// Only the compute message differs, so a batch that fails in an earlier step reports it under
// "sensevoice run".
constexpr ComputeSteps kSenseVoiceBatchSteps{.new_context = kSenseVoiceRunSteps.new_context,
                                             .new_scheduler = kSenseVoiceRunSteps.new_scheduler,
                                             .allocate = kSenseVoiceRunSteps.allocate,
                                             .compute = "sensevoice run_batch: graph compute"};

// Only logs, and the run goes on. The sample rate test guards the division. Milliseconds are cut
// to whole numbers: at 16000 Hz, 480015 samples still count as 30000 ms and stay silent, 480016
// give 30001 and warn. A negative index means a single run, so no utterance number is printed.
void warn_long(const SenseVoiceHParams& hp, int64_t n, int32_t index) {
  if (hp.sample_rate <= 0 || n * 1000 / hp.sample_rate <= kSenseVoiceMaxAudioMs) return;
  const int limit = static_cast<int>(kSenseVoiceMaxAudioMs / 1000);
  const double secs = static_cast<double>(n) / hp.sample_rate;
  if (index < 0) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
                   "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with "
                   "VAD). See transcribe_capabilities.max_audio_ms.",
                   secs, limit, limit);
  } else {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained "
                   "on; accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s "
                   "segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.",
                   index, secs, limit, limit);
  }
}

// The byte count comes from the list, so the list must not hold more values than the tensor. The
// upload has finished reading when it returns, which lets the vector be local.
void set_i32(ggml_tensor* t, std::initializer_list<int32_t> v) {
  const std::vector<int32_t> values(v);
  ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(int32_t));
}

// The prefix ids and position table every run and batch uploads.
void upload_prefix(SenseVoiceSession* s, const SenseVoiceHParams& hp, const SenseVoiceEncoderGraph& eg,
                   const transcribe_run_params* params, int32_t frames) {
  set_i32(eg.lid_idx, {language_prefix_id(hp, params != nullptr ? params->language : nullptr)});
  set_i32(eg.event_emo_idx, {kEventRow, kEmotionRow});
  // Only an explicit OFF picks the row without normalisation; null params, the default and ON
  // share the other one.
  set_i32(eg.textnorm_idx, {params != nullptr && params->itn == TRANSCRIBE_SWITCH_OFF ? hp.woitn : hp.withitn});
  // The table also covers the prefix frames: 16 feature frames need 20 rows. For a batch, frames
  // is the longest utterance's count and the one table serves the whole batch.
  sinusoidal_position_encoding(s->positions, hp.d_input, frames + kPrefixFrames);
  set_f32(eg.pe, s->positions);
}

// The six codes the model can be told; any other run language (absent, "auto", "EN", ...) runs
// with the automatic prefix, and the model's own language tag is then the answer.
constexpr const char* kPrefixLanguages[] = {"zh", "en", "yue", "ja", "ko", "nospeech"};

// Must agree with language_prefix_id() on what counts as a known code. If the two lists differed,
// a run could be given a fixed language row and still have a language detected, or the reverse.
bool automatic_language(const transcribe_run_params* params) {
  if (params == nullptr || params->language == nullptr) return true;
  for (const char* code : kPrefixLanguages) {
    if (std::strcmp(params->language, code) == 0) return false;
  }
  return true;
}

}  // namespace

// Gives a row of the prefix embedding, not a token id. The comparison is case-sensitive, so "EN"
// ends at the automatic row while "en" finds its own.
int32_t language_prefix_id(const SenseVoiceHParams& hp, const char* language) {
  if (language == nullptr) return hp.lang_auto;
  const std::pair<const char*, int32_t> codes[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en},   {"yue", hp.lang_yue},
                                                   {"ja", hp.lang_ja}, {"ko", hp.lang_ko},
                                                   {"nospeech", hp.lang_nospeech}};
  for (const auto& [code, id] : codes) {
    if (std::strcmp(language, code) == 0) return id;
  }
  return hp.lang_auto;
}

// Appends to the session's tokens and segments without clearing them, so the caller must call
// reset_result() first; only kept is cleared here. The tokenizer and sample rate come from the
// model, and log_probs must hold frames times vocab values.
transcribe_status decode(SenseVoiceSession* s, const SenseVoiceModel* m, const transcribe_run_params* params,
                         const float* log_probs, int32_t frames, int32_t vocab, int64_t n_samples) {
  const int64_t t0 = now_us();
  const Tokenizer& tok = m->vocab;
  s->kept.clear();
  // No class index is -1, so the first frame is never taken for a repeat.
  int32_t prev = -1;
  for (int32_t f = 0; f < frames; ++f) {
    const int32_t k = argmax_first(log_probs + static_cast<size_t>(f) * vocab, vocab);
    // prev also moves on at blanks, so a blank separates two equal tokens: 10 10 0 10 keeps 10
    // twice, while 10 10 10 keeps it once.
    if (k != prev && k != 0) s->kept.push_back(k);
    prev = k;
  }
  // Nothing but blanks is a success without a result: has_result is not set and no segment is
  // added.
  if (s->kept.empty()) {
    s->decode_us = now_us() - t0;
    return TRANSCRIBE_OK;
  }
  // Only the first kept token can name the language, and only if the caller did not set one.
  if (automatic_language(params) && tok.is_control(s->kept.front())) {
    std::string tag = tok.decode(s->kept.data(), 1);
    if (!tag.empty() && tag.front() == ' ') tag.erase(0, 1);
    // Five characters is the shortest tag with something between the marks. "<|en|>" has six, so
    // substr(2, 2) gives "en".
    if (tag.size() >= 5 && tag.rfind("<|", 0) == 0 && tag.compare(tag.size() - 2, 2, "|>") == 0) {
      const std::string code = tag.substr(2, tag.size() - 4);
      // Another tag in first place, "nospeech" included, leaves the language as it was.
      if (code == "zh" || code == "en" || code == "yue" || code == "ja" || code == "ko") s->language = code;
    }
  }
  const bool keep_tags = params != nullptr && params->keep_special_tags;
  std::vector<int32_t> text_ids;
  for (int32_t id : s->kept) {
    TokenResult t;
    t.id = id;
    t.text = tok.decode(&id, 1);
    t.seg_index = 0;
    t.word_index = -1;
    s->tokens.push_back(std::move(t));
    // Control tokens are held back from the text only; they stay in tokens and in raw_text
    // whatever keep_special_tags says.
    if (keep_tags || !tok.is_control(id)) text_ids.push_back(id);
  }
  if (!text_ids.empty()) {
    s->text = tok.decode(text_ids.data(), static_cast<int64_t>(text_ids.size()));
    // The text loses one leading space, which the raw text keeps after its tags: "hello" against
    // "<|zh|> hello".
    if (!s->text.empty() && s->text.front() == ' ') s->text.erase(0, 1);
  }
  s->raw_text = tok.decode(s->kept.data(), static_cast<int64_t>(s->kept.size()));
  SegmentResult seg;
  seg.text = s->text;
  seg.t0_ms = 0;
  // The end comes from the sample count, not from the frames: 16000 samples at 16000 Hz give 1000
  // ms. The segment spans the whole clip and carries no alignment, hence the timestamp kind set
  // below.
  seg.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / m->hparams.sample_rate);
  seg.n_tokens = static_cast<int32_t>(s->tokens.size());
  s->segments.push_back(seg);
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
  s->decode_us = now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The cast is not checked at run time, so the session and its model must belong to this family.
  auto* s = static_cast<SenseVoiceSession*>(session);
  const auto* m = static_cast<const SenseVoiceModel*>(session->model);
  if (!m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The callback is asked here before any work. The old result is still in place at this point,
  // because the reset comes later.
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  s->reset_result();
  s->mel_us = s->encode_us = s->decode_us = 0;
  const SenseVoiceHParams& hp = m->hparams;
  warn_long(hp, n_samples, -1);
  const int64_t t0 = now_us();
  const int32_t T = m->frontend->compute(samples, static_cast<size_t>(n_samples), s->features);
  s->mel_us = now_us() - t0;
  if (T < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d \xE2\x86\x92 T_lfr=0)",
                   n_samples);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  transcribe_status st = new_compute_context(s, kSenseVoiceComputeCtxBytes, kSenseVoiceRunSteps);
  if (st != TRANSCRIBE_OK) return st;
  const SenseVoiceEncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, hp, T, 1, false);
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The input tensors get their memory here, so the uploads have to come after it and before the
  // compute step.
  if ((st = allocate_graph(s, eg.graph, kSenseVoiceRunSteps)) != TRANSCRIBE_OK) return st;
  set_f32(eg.features, s->features);
  upload_prefix(s, hp, eg, params, T);
  dump_rows("frontend.in", s->features.data(), T, hp.d_input, "frontend.fbank");
  if ((st = compute_graph(s, eg.graph, kSenseVoiceRunSteps, &s->encode_us)) != TRANSCRIBE_OK) return st;
  dump_tensor("ctc.log_probs", eg.log_probs, "ctc.log_probs");
  // The prefix frames have output rows too, and decode() reads them along with the audio's: T of
  // 16 means 20 rows.
  const int32_t frames = T + kPrefixFrames, V = hp.vocab_size;
  s->log_probs.resize(static_cast<size_t>(frames) * V);
  ggml_backend_tensor_get(eg.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
  return decode(s, m, params, s->log_probs.data(), frames, V, n_samples);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n_utterances <= 0 ||
      session->model == nullptr || session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<SenseVoiceSession*>(session);
  const auto* m = static_cast<const SenseVoiceModel*>(session->model);
  if (!m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const SenseVoiceHParams& hp = m->hparams;
  const int32_t n = n_utterances;
  s->utterances.clear();
  std::vector<std::vector<float>> features(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  const int64_t t0 = now_us();
  // Workers write only to their own index of features and frames, both sized beforehand, so they
  // need no lock.
  const bool all_ok = run_parallel(n, s->n_threads, [&](int32_t i) {
    const auto u = static_cast<size_t>(i);
    if (samples[i] == nullptr || n_samples[i] <= 0) return false;
    frames[u] = m->frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), features[u]);
    return frames[u] >= 1;
  });
  const int64_t mel_us = now_us() - t0;
  if (!all_ok) {
    // One clip without features sends the whole batch through run() clip by clip. The features
    // made so far are not reused, and run() does its own timing and length warnings, which is why
    // warn_long() below is reached only on the batched path.
    const transcribe_status st = run_utterances_serial(s, samples, n_samples, n, [&](const float* a, int32_t count) {
      const transcribe_status r = run(s, a, count, params);
      free_run_resources(s);
      s->after_run();
      return r;
    });
    s->reset_result();
    return st;
  }
  for (int32_t i = 0; i < n; ++i) warn_long(hp, n_samples[i], i);
  const int32_t T = *std::max_element(frames.begin(), frames.end());
  // Masks are needed only when lengths differ: frame counts 10, 6, 10 build a graph with masks,
  // 10, 10 one without. The same flag must guard the mask uploads further down.
  const bool use_masks = std::any_of(frames.begin(), frames.end(), [T](int32_t f) { return f != T; });
  // Utterance-major blocks of T frames of d_input values, zero-padded.
  std::vector<float> packed(static_cast<size_t>(n) * T * hp.d_input, 0.0f);
  for (size_t i = 0; i < features.size(); ++i) {
    // Utterance i starts at i * T * d_input, so with T 10 and width 24 the third starts at value
    // 480. What a shorter clip does not fill stays zero.
    std::copy(features[i].begin(), features[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(i * T * hp.d_input));
  }
  transcribe_status st = new_compute_context(s, kSenseVoiceComputeCtxBytes, kSenseVoiceBatchSteps);
  if (st != TRANSCRIBE_OK) return st;
  const SenseVoiceEncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, hp, T, n, use_masks);
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, kSenseVoiceBatchSteps)) != TRANSCRIBE_OK) return st;
  set_f32(eg.features, packed);
  upload_prefix(s, hp, eg, params, T);
  const int32_t Tp = T + kPrefixFrames, V = hp.vocab_size;
  std::vector<int32_t> lengths(static_cast<size_t>(n));
  // Prefix frames count as valid: a clip of 6 frames in a batch with T 10 has 10 valid rows out of
  // 14.
  for (size_t i = 0; i < lengths.size(); ++i) lengths[i] = frames[i] + kPrefixFrames;
  if (use_masks) {
    fill_additive_length_mask(eg.attn_pad_mask, lengths, Tp, n);
    fill_binary_length_mask(eg.conv_pad_mask, lengths, Tp, n);
  }
  int64_t encode_us = 0;
  if ((st = compute_graph(s, eg.graph, kSenseVoiceBatchSteps, &encode_us)) != TRANSCRIBE_OK) return st;
  s->log_probs.resize(static_cast<size_t>(n) * Tp * V);
  ggml_backend_tensor_get(eg.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
  // Utterances lie Tp * V values apart in the output, padding included.
  st = collect_utterance_results(s, n, s->log_probs.data(), static_cast<int64_t>(Tp) * V, encode_us, mel_us,
                                 [&](int32_t i, const float* lp) {
                                   if (dump_enabled()) {
                                     char name[48];
                                     std::snprintf(name, sizeof name, "ctc.log_probs.b%d", i);
                                     dump_rows(name, lp, lengths[static_cast<size_t>(i)], V, "ctc.log_probs");
                                   }
                                   // Passing the clip's own length rather than Tp keeps the padded
                                   // rows at its end out of the decoding.
                                   return decode(s, m, params, lp, lengths[static_cast<size_t>(i)], V, n_samples[i]);
                                 });
  s->reset_result();
  return st;
}

}  // namespace transcribe::sensevoice
