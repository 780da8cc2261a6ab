/*
 * Turns audio into tokens and text, for one clip or for a batch in one encoder graph. Samples
 * become log-mel rows, the rows go through the encoder graph, and the logits read back are decoded
 * greedily into the session's result. The session carries the features, logits, compute context
 * and timings between these steps, so one session serves one call at a time. Within a call the
 * order is fixed: create the context, build the graph, allocate it, upload the inputs, compute,
 * then read the output. A batch with an unusable clip falls back to running the clips singly.
 */
#include <algorithm>
#include <cstdio>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/token_scoring.h"
#include "engine/models/medasr/encoder.h"
#include "engine/models/medasr/model.h"

namespace transcribe::medasr {
namespace {

// 4 MiB, requested for the single run and the batch alike.
constexpr size_t kMedAsrComputeCtxBytes = 4u << 20;

// One failure text for each step of the shared compute helpers; run() passes this set to all three
// of them.
constexpr ComputeSteps kMedAsrRunSteps{
    .new_context = "medasr run: compute context allocation (out of memory; split long audio into shorter segments, "
                   "see transcribe_capabilities.max_audio_ms)",
    .new_scheduler = "medasr run: ggml_backend_sched_new",
    .allocate = "medasr run: encoder graph allocation (out of memory; split long audio into shorter segments, see "
                "transcribe_capabilities.max_audio_ms)",
    .compute = "medasr: graph_compute"};
// Reuses the single run's texts and differs only in the compute step, which names the batch call.
constexpr ComputeSteps kMedAsrBatchSteps{.new_context = kMedAsrRunSteps.new_context,
                                         .new_scheduler = kMedAsrRunSteps.new_scheduler,
                                         .allocate = kMedAsrRunSteps.allocate,
                                         .compute = "medasr run_batch: graph_compute"};

// Both entry points call this first, since they dereference the frontend optional without a
// further check. The cast is unchecked, so the session must belong to a medasr model.
bool medasr_usable(const transcribe_session* session) {
  if (session == nullptr || session->model == nullptr) return false;
  const auto* m = static_cast<const MedAsrModel*>(session->model);
  return m->backend != nullptr && !m->selection.backends.empty() && m->frontend.has_value();
}

// Frame-major log-mel rows of one clip into *out; their count, or 0 when the front end fails.
int32_t medasr_features(const MedAsrModel& m, const float* samples, int32_t n, int32_t threads,
                        std::vector<float>* out, transcribe_status* status) {
  // The front end returns the values band by band, all frames of band 0 first, whereas the encoder
  // input is filled frame by frame, so the loops below transpose.
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  *status = m.frontend->compute(samples, static_cast<size_t>(n), mel, mels, frames, threads, 0);
  // On failure *out is left as it was. Callers must look at *status, because a count of 0 alone
  // does not tell a failure from an empty result.
  if (*status != TRANSCRIBE_OK) return 0;
  // With 2 bands and 3 frames, band 0 of frame 2 moves from mel[0 * 3 + 2] = mel[2] to out[2 * 2 +
  // 0] = out[4].
  out->assign(static_cast<size_t>(frames) * mels, 0.0f);
  for (int32_t t = 0; t < frames; ++t) {
    for (int32_t b = 0; b < mels; ++b) {
      (*out)[static_cast<size_t>(t) * mels + b] = mel[static_cast<size_t>(b) * frames + t];
    }
  }
  return frames;
}

// Only logs; the clip is still transcribed at full length. A count equal to max_pos_emb is within
// range. A negative index means a single clip and leaves the utterance number out of the message.
void warn_rope_range(const MedAsrHParams& hp, int32_t enc_frames, int32_t index) {
  if (enc_frames <= hp.max_pos_emb) return;
  // At 40 ms per frame, for example, 1500 encoder frames are reported as 60.0 s.
  const double secs = static_cast<double>(enc_frames) * static_cast<double>(encoder_frame_ms(hp)) / 1000.0;
  if (index < 0) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
                   "trained on; transcription may be degraded past this point. See "
                   "transcribe_capabilities.max_audio_ms.",
                   secs, enc_frames, hp.max_pos_emb);
  } else {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range "
                   "this model was trained on; transcription may be degraded past this point. See "
                   "transcribe_capabilities.max_audio_ms.",
                   index, secs, enc_frames, hp.max_pos_emb);
  }
}

// Writes 0, 1, 2 and so on up to frames - 1. A batch uploads the same single row, as its
// utterances all start at frame 0 of their slot. The graph must be allocated before this, or the
// tensor has no memory to write to.
void upload_positions(const MedAsrEncoderGraph& g) {
  std::vector<int32_t> pos(static_cast<size_t>(g.frames));
  for (int32_t i = 0; i < g.frames; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
}

// Call after the graph has been computed, since it reads the values of graph tensors.
void dump_encoder(const MedAsrEncoderGraph& g) {
  if (!dump_enabled()) return;
  for (const auto& [name, t] : g.dumps) dump_tensor(name.c_str(), t, "encoder");
}

}  // namespace

// With blank 0, the best ids 5 5 0 5 7 2 7 give 5 at frame 0, 5 at frame 3, 7 at frame 4 and 7 at
// frame 6. The blank lets the second 5 through, and the unwritten 2 separates the two 7s. Zero
// frames give an empty list.
std::vector<MedAsrEmission> ctc_greedy_decode(const float* logits, int32_t frames, int32_t V, int32_t blank_id) {
  std::vector<MedAsrEmission> out;
  // No id is negative, so the first frame, and a frame after a blank, always differs from prev.
  int32_t prev = -1;
  for (int32_t t = 0; t < frames; ++t) {
    // With fewer than two classes there is nothing to compare, and id 0 is taken without reading
    // the logits. The widening to size_t comes before the product, so long clips do not overflow
    // 32 bits.
    const int32_t c = V < 2 ? 0 : argmax_first(logits + static_cast<size_t>(t) * V, V);
    if (c == blank_id) {
      prev = -1;
      continue;
    }
    // Ids 1 to 3 are the vocabulary's control pieces: never text.
    if (c != prev && (c < 1 || c > 3)) out.push_back({c, t});
    // Set for control ids too, although they were not emitted; that is why they break up a repeat
    // just as another token would.
    prev = c;
  }
  return out;
}

// Replaces the tokens, text, segments and words of the session, so nothing of the previous
// utterance remains in them. An empty emission list is a valid result with empty text.
void emit_result(MedAsrSession* s, const MedAsrModel& m, const std::vector<MedAsrEmission>& emissions) {
  std::vector<int32_t> ids;
  s->tokens.clear();
  for (const MedAsrEmission& e : emissions) {
    TokenResult t;
    t.id = e.id;
    t.text = m.vocab.token_to_piece(e.id);
    // Greedy decoding takes the maximum of raw logits and computes no probability, so this stays
    // 0.
    t.p = 0.0f;
    // Frame 25 starts at 25 * 40 = 1000 ms and ends at 1040 ms. Each token spans one frame; the
    // gap up to the next token is not filled.
    t.t0_ms = e.frame * kMedAsrFrameMs;
    t.t1_ms = t.t0_ms + kMedAsrFrameMs;
    t.seg_index = 0;
    // No words are built here, so there is none to point to.
    t.word_index = -1;
    s->tokens.push_back(std::move(t));
    ids.push_back(e.id);
  }
  // The ids are decoded together rather than by joining the pieces stored above. raw_text keeps
  // the leading space that text loses.
  s->raw_text = ids.empty() ? std::string() : m.vocab.decode(ids.data(), static_cast<int64_t>(ids.size()));
  s->text = s->raw_text;
  if (!s->text.empty() && s->text.front() == ' ') s->text.erase(0, 1);
  s->segments.clear();
  s->words.clear();
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  s->has_result = true;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  if (!medasr_usable(session) || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = static_cast<MedAsrSession*>(session);
  const auto& m = *static_cast<const MedAsrModel*>(session->model);
  // Asked before the front end runs, so a clip that is already cancelled costs no work.
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  const MedAsrHParams& hp = m.hparams;
  const int64_t t0 = now_us();
  transcribe_status st = TRANSCRIBE_OK;
  const int32_t T = medasr_features(m, samples, n_samples, s->n_threads, &s->features, &st);
  if (st != TRANSCRIBE_OK) return st;
  s->mel_us = now_us() - t0;
  if (T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int32_t T2 = encoder_length(hp, T);
  // With kernel 5 and stride 2 the least is 5 + 4 * 2 = 13 mel frames: the first convolution
  // leaves (13 - 5) / 2 + 1 = 5 and the second leaves 1. With 12 frames the first leaves 4, one
  // short of the kernel.
  if (T2 < 1) {
    // Both subsampling convolutions run unpadded: a shorter clip leaves them nothing to read.
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "medasr run: clip of %d samples gives %d mel frames, too few for the two subsampling "
                   "convolutions (at least %d needed)",
                   n_samples, T, hp.sub_kernel + (hp.sub_kernel - 1) * hp.sub_stride);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  warn_rope_range(hp, T2, -1);
  // Has to come before the build, because the graph's tensors are created in this context.
  if ((st = new_compute_context(s, kMedAsrComputeCtxBytes, kMedAsrRunSteps)) != TRANSCRIBE_OK) return st;
  // One utterance fills its slot completely, so the last argument asks for no padding masks.
  const MedAsrEncoderGraph g =
      build_encoder_graph(s->compute_ctx.get(), m.weights, hp, T, m.backend_name.c_str(), 1, false);
  if (!g.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, g.graph, kMedAsrRunSteps)) != TRANSCRIBE_OK) return st;
  // Inputs can be written only now: before allocate_graph the tensors have no backend memory.
  set_f32(g.mel_in, s->features);
  upload_positions(g);
  s->encode_us = 0;
  if ((st = compute_graph(s, g.graph, kMedAsrRunSteps, &s->encode_us)) != TRANSCRIBE_OK) return st;
  dump_encoder(g);
  // The read below takes its size from hp.vocab_size, so the tensor's real width is checked before
  // the copy.
  if (g.logits->ne[0] != hp.vocab_size || g.frames < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                   static_cast<int>(g.logits->ne[0]), g.frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s->logits.resize(static_cast<size_t>(g.frames) * hp.vocab_size);
  ggml_backend_tensor_get(g.logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  const int64_t t1 = now_us();
  emit_result(s, m, ctc_greedy_decode(s->logits.data(), g.frames, hp.vocab_size, hp.blank_id));
  s->decode_us = now_us() - t1;
  return TRANSCRIBE_OK;
}

// Runs all utterances through one graph, padded to the longest. The front end runs first for every
// clip, as its frame counts decide the graph size and whether masks are needed.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params) {
  if (!medasr_usable(session) || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  dump_init();
  auto* s = static_cast<MedAsrSession*>(session);
  const auto& m = *static_cast<const MedAsrModel*>(session->model);
  const MedAsrHParams& hp = m.hparams;
  const int32_t n = n_utterances;
  std::vector<std::vector<float>> features(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  const int64_t t0 = now_us();
  // A clip too short for an encoder frame counts as failed here: run() refuses it with a message.
  const bool all_ok = run_parallel(n, s->n_threads, [&](int32_t i) {
    const auto u = static_cast<size_t>(i);
    if (samples[i] == nullptr || n_samples[i] < 1) return false;
    transcribe_status st = TRANSCRIBE_OK;
    // Each task uses one thread because the clips already run in parallel, and it writes only to
    // its own slot of features and frames, so no lock is needed.
    frames[u] = medasr_features(m, samples[i], n_samples[i], 1, &features[u], &st);
    return st == TRANSCRIBE_OK && encoder_length(hp, frames[u]) >= 1;
  });
  const int64_t mel_us = now_us() - t0;
  // One unusable clip gives up the shared graph for the whole batch. The features computed above
  // are dropped, and run() computes them again for each clip it is given.
  if (!all_ok) {
    const transcribe_status st = run_utterances_serial(
        s, samples, n_samples, n, [&](const float* a, int32_t count) { return run(s, a, count, params); });
    s->reset_result();
    return st;
  }
  const int32_t T = *std::max_element(frames.begin(), frames.end());
  // Clips of equal length need no padding, so the graph can then be built without masks.
  const bool unequal = std::any_of(frames.begin(), frames.end(), [T](int32_t f) { return f != T; });
  const size_t row = static_cast<size_t>(hp.num_mels);
  s->features.assign(static_cast<size_t>(n) * T * row, 0.0f);
  for (size_t i = 0; i < features.size(); ++i) {
    // Every utterance gets T rows, and the rest of a shorter one stays 0. With T = 100 and 128
    // bands, utterance 2 starts at 2 * 100 * 128 = 25600.
    std::copy(features[i].begin(), features[i].end(),
              s->features.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(T) * row));
  }
  transcribe_status st = new_compute_context(s, kMedAsrComputeCtxBytes, kMedAsrBatchSteps);
  if (st != TRANSCRIBE_OK) return st;
  const MedAsrEncoderGraph g =
      build_encoder_graph(s->compute_ctx.get(), m.weights, hp, T, m.backend_name.c_str(), n, unequal);
  if (!g.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, g.graph, kMedAsrBatchSteps)) != TRANSCRIBE_OK) return st;
  set_f32(g.mel_in, s->features);
  upload_positions(g);
  std::vector<int32_t> enc_lengths(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    // The length without padding, in encoder frames; it feeds the masks and later limits the
    // decoding.
    enc_lengths[static_cast<size_t>(i)] = encoder_length(hp, frames[static_cast<size_t>(i)]);
    warn_rope_range(hp, enc_lengths[static_cast<size_t>(i)], i);
  }
  // Only the attention mask is tested, so the graph must hold both masks or neither. They are
  // filled after allocation, like the other inputs.
  if (g.attn_pad_mask != nullptr) {
    fill_additive_length_mask(g.attn_pad_mask, enc_lengths, g.frames, n);
    fill_binary_length_mask(g.conv_pad_mask, enc_lengths, g.frames, n);
  }
  int64_t encode_us = 0;
  if ((st = compute_graph(s, g.graph, kMedAsrBatchSteps, &encode_us)) != TRANSCRIBE_OK) return st;
  dump_encoder(g);
  if (g.logits->ne[0] != hp.vocab_size || g.frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int32_t E = g.frames, V = hp.vocab_size;
  s->logits.resize(static_cast<size_t>(n) * E * V);
  ggml_backend_tensor_get(g.logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  // Each utterance's logits take E * V floats, padding included, so that is the step from one to
  // the next. The callback decodes only the first enc_lengths[i] frames and thus emits nothing
  // from the padding.
  st = collect_utterance_results(s, n, s->logits.data(), static_cast<int64_t>(E) * V, encode_us, mel_us,
                                 [&](int32_t i, const float* z) {
                                   const int64_t t1 = now_us();
                                   emit_result(s, m,
                                               ctc_greedy_decode(z, enc_lengths[static_cast<size_t>(i)], V,
                                                                 hp.blank_id));
                                   s->decode_us = now_us() - t1;
                                   return TRANSCRIBE_OK;
                                 });
  s->reset_result();
  return st;
}

}  // namespace transcribe::medasr
