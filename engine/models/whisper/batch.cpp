/*
 * Transcribes several utterances together: mels are computed in parallel, the encoder runs
 * utterance by utterance, and the decoder then advances the eligible ones in lock step, one token
 * each per graph run. A BatchSlot carries an utterance's data between these stages. A slot that
 * cannot keep step is marked serial, which drops it from the later batched stages and sends it to
 * the single run at the end. Decoding uses the session's cache, scheduler and compute context, so
 * the cache is prepared first, cross attention is filled next and step graphs are built last.
 * Results reach the session in input order.
 */
#include "engine/models/whisper/batch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/decode_loop.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/batched_decode.h"
#include "engine/models/whisper/decoder.h"
#include "engine/models/whisper/decoder_graph.h"
#include "engine/models/whisper/encoder.h"
#include "engine/models/whisper/graph_decoder.h"
#include "engine/models/whisper/model.h"
#include "engine/models/whisper/prompt.h"
#include "engine/models/whisper/run.h"
#include "engine/models/whisper/whisper_ext.h"
#include "engine/models/whisper/window_decode.h"

namespace transcribe::whisper {
namespace {

// Bytes asked of ensure_compute_ctx before a graph is built: 16 << 20 is 16,777,216. The step
// graph below gets twice that.
constexpr size_t kBatchCrossCtxBytes = size_t{16} << 20;
constexpr size_t kBatchStepCtxBytes = size_t{32} << 20;
// The first step span: the largest of 64, 32, 16, ... that the key window holds.
constexpr int32_t kBatchFirstSpan = 64;
// Seeds utterance k's generator with this + k when the run gives no seed, so batches repeat.
constexpr uint32_t kBatchDefaultSeed = 1463005566u;

// One utterance of a batch and its decoding.
struct BatchSlot {
  bool invalid = false;   // missing or empty audio
  // May be set at any stage up to finish_slot. Since batched() reads the flag afresh, later loops
  // skip the slot without further bookkeeping, while its row in the batch stays and is fed filler.
  bool serial = false;    // decoded by `run` after the batched ones
  bool finished = false;  // its batched result is settled
  std::vector<float> mel;  // frames x bins
  int32_t frames = 0;
  int32_t T = 0;
  std::vector<float> enc;  // [d, T]
  int32_t language_token = -1;
  std::string language;
  std::vector<int32_t> prompt;
  // Prompt position whose logits give the no-speech probability; it has to agree across the batch
  // because all rows are fed the same position at once.
  int32_t sot_index = 0;
  std::mt19937 rng;
  // Rebuilt for each temperature the slot takes part in. Once the slot is finished it is left
  // alone, so finish_slot finds the accepted attempt here.
  std::optional<WindowAttempt> attempt;
  float no_speech_prob = 0.0f;
  int32_t next = 0;   // the token picked and not yet fed
  bool live = false;  // still decoding in the current attempt
  UtteranceResult result;

  bool batched() const { return !invalid && !serial; }
};

// Whether a whole batch goes through `run` one utterance after another: a lone utterance, the
// plain attention path, the CPU back ends (which rebuild a one-token graph per token; the
// session's step-graph switch lifts that for tests), tensor dumps, word timestamps, or a
// transcript prefix, which only the single run honours.
bool batch_runs_serially(const WhisperSession& s, const WhisperModel& m, int32_t n, const transcribe_run_params& p) {
  const int32_t kind = m.selection.primary_kind;
  const bool cpu = kind == 0 || kind == 1 || kind == 7;
  const bool prefix = p.prefix != nullptr && *p.prefix != '\0';
  return n == 1 || !s.flash_dec || (cpu && !s.force_step_graph) || dump_enabled() ||
         p.timestamps == TRANSCRIBE_TIMESTAMPS_WORD || prefix;
}

// Text of the window's text tokens, without surrounding white space.
std::string trimmed_text(const WhisperModel& m, const std::vector<int32_t>& tokens) {
  // For " hi \n" the first kept character is at 1 and the last at 2, so two characters are
  // returned. Text of nothing but white space gives an empty string, which also keeps npos out of
  // the length arithmetic.
  std::string text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
  const size_t b = text.find_first_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

// Runs the decoder for all slots as one batch of fixed width B_, idle rows included, so row k
// belongs to slot k throughout. It holds references to the setup and the slots, which must outlive
// it, and the slot vector must not change size meanwhile.
class BatchedDecoder {
 public:
  BatchedDecoder(WhisperSession* s, const WhisperModel& m, const RunSetup& setup, std::vector<BatchSlot>& slots)
      : s_(s), m_(m), hp_(m.hparams), setup_(setup), slots_(slots), B_(static_cast<int32_t>(slots.size())) {}

  // Steps 7–13 over the slots that are batched; T_max the longest of their encoder outputs.
  transcribe_status decode(int32_t T_max, int32_t* tiers, int32_t* kv_window_out, int32_t* prompt_out);

 private:
  transcribe_status prepare_caches(int32_t T_max, int32_t kv_window);
  transcribe_status fill_cross(int32_t T_max);
  transcribe_status build_step(int32_t capacity, EncDecStepIO& io);
  transcribe_status attempt(size_t temperature_index, LockstepSteps& steps, int32_t P, int32_t sot_index,
                            int32_t kv_window);
  std::vector<float>& row(int32_t k);
  void read_logits();

  WhisperSession* s_;
  const WhisperModel& m_;
  const WhisperHParams& hp_;
  const RunSetup& setup_;
  std::vector<BatchSlot>& slots_;
  int32_t B_;
  int32_t T_max_ = 0;
  std::vector<ggml_fp16_t> cross_mask_;
  ggml_tensor* logits_ = nullptr;
  std::vector<float> all_logits_, one_row_;
};

transcribe_status BatchedDecoder::prepare_caches(int32_t T_max, int32_t kv_window) {
  WhisperKvCache& kv = s_->kv;
  // The cache is reused only when batch width, encoder length and window all match, since its
  // tensors are shaped by them. Reuse zeroes the buffer and resets the counters, so nothing of the
  // previous batch's keys and values remains.
  if (!kv.empty() && kv.batch == B_ && kv.n_cross == T_max && kv.n_ctx == kv_window) {
    ggml_backend_buffer_clear(kv.buffer.get(), 0);
    kv.n_past = kv.n_past_prompt = 0;
    kv.cross_filled = false;
    return TRANSCRIBE_OK;
  }
  kv.reset();
  if (!kv_cache_init_batched(&kv, m_.backend, kv_window, T_max, hp_.dec_d_model, hp_.dec_n_layers, B_,
                             kv_cache_type(m_, s_->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

transcribe_status BatchedDecoder::fill_cross(int32_t T_max) {
  if (!ensure_compute_ctx(s_, kBatchCrossCtxBytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  WhisperBatchedCrossKvGraph g =
      build_cross_kv_graph_batched(s_->compute_ctx.get(), m_.weights, hp_, s_->kv, T_max, B_);
  if (g.encoder_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (allocate_graph(s_, g.graph, {}) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: alloc_graph failed (cross_kv)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Each utterance's frames, zeros past its own length.
  const size_t d = static_cast<size_t>(hp_.dec_d_model);
  // Row k starts at d * T_max * k. With d = 2, T_max = 5 and a slot of T = 3, its 6 values are
  // followed by 4 zeros. No copy overruns its row, because T_max is the largest T among the
  // batched slots.
  std::vector<float> packed(d * T_max * B_, 0.0f);
  for (int32_t k = 0; k < B_; ++k) {
    const BatchSlot& u = slots_[static_cast<size_t>(k)];
    if (u.batched()) std::copy(u.enc.begin(), u.enc.end(), packed.begin() + static_cast<std::ptrdiff_t>(d * T_max * k));
  }
  set_f32(g.encoder_out, packed);
  int64_t us = 0;
  if (compute_graph(s_, g.graph, {}, &us) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: cross_kv compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  s_->kv.cross_filled = true;
  // A slot that is not decoded still sees one frame, so its rows stay finite.
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
  // With T_max = 5, a batched slot of T = 3 gets 0, 0, 0, -inf, -inf, which hides the zero padding
  // from its cross attention. If a whole row were -inf, the softmax would yield NaN.
  cross_mask_.assign(static_cast<size_t>(T_max) * B_, shut);
  for (int32_t k = 0; k < B_; ++k) {
    const BatchSlot& u = slots_[static_cast<size_t>(k)];
    std::fill_n(cross_mask_.begin() + static_cast<std::ptrdiff_t>(T_max) * k, u.batched() ? u.T : 1, open);
  }
  return TRANSCRIBE_OK;
}

// LockstepSteps calls this through the lambda made in decode whenever it needs a graph of some
// capacity. It relies on fill_cross having run, which leaves cross_mask_ in host memory so that
// each new graph can be given it again.
transcribe_status BatchedDecoder::build_step(int32_t capacity, EncDecStepIO& io) {
  if (!ensure_compute_ctx(s_, kBatchStepCtxBytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  WhisperBatchedStepGraph g = build_step_graph_batched(
      s_->compute_ctx.get(), m_.weights, hp_, s_->kv,
      {.span = capacity, .max_frames = T_max_, .batch = B_, .flash = s_->flash_dec});
  if (g.logits_raw == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (allocate_graph(s_, g.graph, {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // The graph keeps the cross mask's memory, so it goes up once per build.
  ggml_backend_tensor_set(g.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(ggml_fp16_t));
  io = EncDecStepIO{.tokens = g.token_ids,
                    .positions = g.pos_ids,
                    .positions_i64 = g.kv_idx,
                    .mask = g.self_mask,
                    .out_tokens = nullptr,
                    .graph = g.graph};
  // Must be renewed with every build, because read_logits fetches from this tensor and the
  // previous graph's one no longer receives results.
  logits_ = g.logits_raw;
  return TRANSCRIBE_OK;
}

void BatchedDecoder::read_logits() {
  // One fetch brings the rows of all slots to the host, vocab_size floats each, slot after slot;
  // row then cuts out a single one.
  all_logits_.resize(static_cast<size_t>(hp_.vocab_size) * B_);
  ggml_backend_tensor_get(logits_, all_logits_.data(), 0, all_logits_.size() * sizeof(float));
}

// Slot k's logits of the last step, a copy the rules may change.
std::vector<float>& BatchedDecoder::row(int32_t k) {
  const auto V = static_cast<std::ptrdiff_t>(hp_.vocab_size);
  // The buffer is shared by all slots: the next call overwrites it, so a caller has to be done
  // with one row before asking for another. all_logits_ itself stays unchanged.
  one_row_.assign(all_logits_.begin() + V * k, all_logits_.begin() + V * (k + 1));
  return one_row_;
}

// One temperature for every slot not yet finished, in lock step: the prompt a position at a
// time, then one token per live slot per step, each slot under decode_window's rules.
transcribe_status BatchedDecoder::attempt(size_t ti, LockstepSteps& steps, int32_t P, int32_t sot_index,
                                         int32_t kv_window) {
  const DecodeLoop decode_loop;
  const int32_t eot = m_.eot_id;
  const bool first_attempt = ti == 0;
  // Slots settled at an earlier temperature stay idle and keep their attempt. The others start
  // with an empty one, so no token of a rejected attempt carries over.
  for (BatchSlot& u : slots_) {
    u.live = u.batched() && !u.finished;
    if (u.live) u.attempt.emplace(hp_, eot, setup_.settings, ti);
  }
  // Halving finds the start size: a window of 40 gives 64, then 32. The loop stops at 1, so a
  // window below 2 is taken as it is.
  int32_t span = kBatchFirstSpan;
  while (span > kv_window && span > 1) span /= 2;
  if (kv_window < 2) span = kv_window;
  if (transcribe_status st = steps.start(span); st != TRANSCRIBE_OK) return st;
  // Every graph run needs a token for each of the B_ rows, so idle rows are fed the end token and
  // their logits are ignored.
  std::vector<int32_t> feed(static_cast<size_t>(B_), eot);
  for (int32_t pos = 0; pos < P; ++pos) {
    if (abort_requested(s_)) return TRANSCRIBE_ERR_ABORTED;
    for (int32_t k = 0; k < B_; ++k) {
      const BatchSlot& u = slots_[static_cast<size_t>(k)];
      feed[static_cast<size_t>(k)] = u.live ? u.prompt[static_cast<size_t>(pos)] : eot;
    }
    if (transcribe_status st = steps.run(pos, feed.data()); st != TRANSCRIBE_OK) return st;
    // The logits at this position exist only until the next step, so they are read in the middle
    // of the prompt. The first attempt's value stays in the slot and serves the judgement at later
    // temperatures too.
    if (first_attempt && pos == sot_index && has_no_speech_token(hp_)) {
      read_logits();
      for (int32_t k = 0; k < B_; ++k) {
        BatchSlot& u = slots_[static_cast<size_t>(k)];
        if (u.live) u.no_speech_prob = no_speech_probability(hp_, row(k));
      }
    }
  }
  // The logits left by the last prompt position choose the first token; the true passed to pick
  // marks that first choice, and later picks pass false.
  read_logits();
  for (int32_t k = 0; k < B_; ++k) {
    BatchSlot& u = slots_[static_cast<size_t>(k)];
    if (u.live) u.next = u.attempt->pick(row(k), true, u.rng);
  }
  // Each round first retires slots whose pending token is the end token, then keeps the other
  // pending tokens, feeds them and picks the next ones. The end token is therefore never kept, and
  // a slot keeps at most max_steps tokens.
  for (int32_t iter = 0; iter < setup_.settings.max_steps; ++iter) {
    bool any = false;
    for (BatchSlot& u : slots_) {
      if (u.live && u.next == eot) {
        u.attempt->end();
        u.live = false;
      }
      any = any || u.live;
    }
    if (!any) break;
    if (abort_requested(s_)) return TRANSCRIBE_ERR_ABORTED;
    for (BatchSlot& u : slots_) {
      if (u.live) u.attempt->keep(u.next);
    }
    // The prompt fills positions 0 to P - 1, so with P = 4 the first picked token is fed at 4.
    // When the position limit is reached, the token has already been kept and is just not fed.
    const int32_t pos = P + iter;
    if (pos >= hp_.max_target_positions || pos >= kv_window) break;
    for (int32_t k = 0; k < B_; ++k) {
      const BatchSlot& u = slots_[static_cast<size_t>(k)];
      feed[static_cast<size_t>(k)] = u.live ? u.next : eot;
    }
    if (transcribe_status st = steps.run(pos, feed.data()); st != TRANSCRIBE_OK) return st;
    read_logits();
    for (int32_t k = 0; k < B_; ++k) {
      BatchSlot& u = slots_[static_cast<size_t>(k)];
      if (u.live) u.next = u.attempt->pick(row(k), false, u.rng);
    }
  }
  const bool last = ti + 1 == setup_.settings.temperatures.size();
  for (BatchSlot& u : slots_) {
    if (!u.batched() || u.finished) continue;
    // A slot asked to retry stays unfinished and joins the next temperature. At the last
    // temperature its result is accepted whatever the verdict, so after a full pass no batched
    // slot is left pending.
    if (u.attempt->judge(u.no_speech_prob) != WindowAttempt::Verdict::kRetry || last) u.finished = true;
  }
  return TRANSCRIBE_OK;
}

transcribe_status BatchedDecoder::decode(int32_t T_max, int32_t* tiers, int32_t* kv_window_out, int32_t* prompt_out) {
  T_max_ = T_max;
  // Every batched slot has the same prompt layout; idle slots follow it with the end of text.
  const BatchSlot& lead = *std::find_if(slots_.begin(), slots_.end(), [](const BatchSlot& u) { return u.batched(); });
  const int32_t P = static_cast<int32_t>(lead.prompt.size()), sot_index = lead.sot_index;
  const int32_t kv_window = step_graph_span(P, hp_.max_target_positions);
  *kv_window_out = kv_window;
  *prompt_out = P;
  // The cross pass writes into the cache, so the cache must have its final shape first. Both run
  // once per batch: the temperatures share the cross keys and values, which depend only on the
  // audio.
  transcribe_status st = prepare_caches(T_max, kv_window);
  if (st == TRANSCRIBE_OK) st = fill_cross(T_max);
  if (st != TRANSCRIBE_OK) return st;
  const EncDecStepFn step = [this](int32_t capacity, EncDecStepIO& io) { return build_step(capacity, io); };
  LockstepSteps steps(s_->sched.get(), step, B_, kv_window, s_);
  set_session_threads(s_);
  // A seed of 7 gives the slots 7, 8, 9 and so on. k counts all slots, idle ones too, so a
  // neighbour going serial does not shift the others. Seeding happens before the temperature loop,
  // so a retry continues the slot's random sequence and does not repeat it.
  for (uint32_t k = 0; k < static_cast<uint32_t>(B_); ++k) {
    slots_[k].rng.seed((setup_.ext.seed != 0 ? setup_.ext.seed : kBatchDefaultSeed) + k);
  }
  *tiers = 0;
  for (size_t ti = 0; ti < setup_.settings.temperatures.size(); ++ti) {
    const bool pending = std::any_of(slots_.begin(), slots_.end(), [](const BatchSlot& u) {
      return u.batched() && !u.finished;
    });
    if (!pending) break;
    ++*tiers;
    if ((st = attempt(ti, steps, P, sot_index, kv_window)) != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

// Steps 3–6 for one utterance: its encoder output, its language and its prompt. A failure that
// only this utterance has moves it to the serial runs; a failed language detection ends the batch.
transcribe_status encode_slot(WhisperSession* s, const WhisperModel& m, const RunSetup& setup, BatchSlot& u) {
  const WhisperHParams& hp = m.hparams;
  const int32_t window_frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : kDefaultWindowFrames;
  if (run_encoder(s, &m, u.mel.data(), hp.num_mel_bins, window_frames, false, &u.T) != TRANSCRIBE_OK || u.T < 1) {
    u.serial = true;
    return TRANSCRIBE_OK;
  }
  // Copied to the host at once, because the next slot's encoder run goes through the same session
  // and its output tensor.
  u.enc.resize(static_cast<size_t>(hp.dec_d_model) * u.T);
  ggml_backend_tensor_get(s->enc.enc_out, u.enc.data(), 0, u.enc.size() * sizeof(float));
  u.language_token = setup.language_token;
  u.language = setup.language;
  // Detection works on the encoder output still held by the session, so it must come before the
  // next slot is encoded. The language name is likewise taken from the session right away.
  if (setup.detect && u.language_token < 0 && !m.language_token_ids.empty()) {
    if (transcribe_status st = detect_language(s, m, u.T, &u.language_token); st != TRANSCRIBE_OK) return st;
    u.language = s->language;
  }
  // Detection was asked for but gave no token, for instance because the model lists no language
  // tokens; the single run then handles the utterance.
  if (setup.detect && u.language_token < 0) {
    u.serial = true;
    return TRANSCRIBE_OK;
  }
  const WindowPromptInput in = window_prompt_input(setup, m, true, setup.ext.condition_on_prev_tokens, u.language_token);
  if (build_window_prompt(in, hp.max_target_positions, &u.prompt, &u.sot_index) != TRANSCRIBE_OK) u.serial = true;
  return TRANSCRIBE_OK;
}

// The batched utterance's result (step 13), or false when its speech goes on past its last
// complete segment, which the single run decodes with a second window.
bool finish_slot(const WhisperModel& m, const RunSetup& setup, BatchSlot& u) {
  const WhisperHParams& hp = m.hparams;
  const int32_t window_frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : kDefaultWindowFrames;
  const TimestampRange ts{.first = hp.no_timestamps_token_id + 1, .n_vocab = hp.vocab_size};
  WindowResult& w = u.attempt->result();
  // An utterance judged to hold no speech still gets a result, built from empty token lists.
  if (w.no_speech) w.sampled.clear(), w.text.clear();
  WindowSplit split = split_segments(w.sampled, m.vocab, 0, window_frames, setup.segments_wanted, ts);
  // With a window of 3000 frames, an advance of 2400 means audio remains after the last complete
  // segment, so false is returned. An advance of 0 or 3000 ends the utterance here. Returning
  // before u.result is touched leaves has_result false, which the final loop uses to choose the
  // single run.
  if (split.advance >= 1 && split.advance <= window_frames - 1) return false;
  UtteranceResult& r = u.result;
  r.text = trimmed_text(m, w.text);
  if (setup.segments_wanted) {
    r.segments = std::move(split.segments);
  } else {
    // Without timestamps the caller still receives one segment, holding the whole text.
    SegmentResult seg;
    seg.text = r.text;
    r.segments.push_back(std::move(seg));
  }
  r.raw_text = raw_text(w.sampled, m.vocab, ts);
  r.language = u.language;
  r.timestamp_kind = setup.segments_wanted ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
  r.has_result = true;
  r.status = TRANSCRIBE_OK;
  return true;
}

}  // namespace

transcribe_status run_serial(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                             int32_t n_utterances, const transcribe_run_params* params) {
  // Each utterance goes through run with the same parameters; the batch entry also uses this with
  // a count of 1 for single leftovers.
  return run_utterances_serial(session, samples, n_samples, n_utterances,
                               [&](const float* one, int32_t n) { return run(session, one, n, params); });
}

transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                                    int32_t n_utterances, const transcribe_run_params* params) {
  if (session == nullptr || session->model == nullptr || samples == nullptr || n_samples == nullptr ||
      n_utterances < 1 || params == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: invalid arguments");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const auto& m = static_cast<const WhisperModel&>(*session->model);
  if (m.backend == nullptr || !m.mel) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: model has no back end or no front end");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (params->ext != nullptr) {
    if (transcribe_status st = transcribe_ext_check(params->ext, TRANSCRIBE_WHISPER_RUN_EXT_TYPE,
                                                    sizeof(transcribe_whisper_run_ext));
        st != TRANSCRIBE_OK) {
      return st;
    }
  }
  auto* s = static_cast<WhisperSession*>(session);
  if (batch_runs_serially(*s, m, n_utterances, *params)) {
    return run_serial(session, samples, n_samples, n_utterances, params);
  }
  // A run the single path would refuse is refused there, once per utterance.
  s->perf = WhisperPerf{};
  RunSetup setup;
  // This call also fills the setup that all slots share; only the language and the prompt are
  // settled per slot.
  if (prepare_run(s, m, *params, &setup) != TRANSCRIBE_OK) {
    return run_serial(session, samples, n_samples, n_utterances, params);
  }

  const WhisperHParams& hp = m.hparams;
  const int32_t window_samples = hp.n_samples > 0 ? hp.n_samples : kDefaultWindowSamples;
  std::vector<BatchSlot> slots(static_cast<size_t>(n_utterances));
  for (int32_t k = 0; k < n_utterances; ++k) {
    BatchSlot& u = slots[static_cast<size_t>(k)];
    // Missing audio does not fail the batch. The slot skips all batched stages and reaches the
    // single run in the last loop, which deals with it at its place in the order.
    u.invalid = samples[k] == nullptr || n_samples[k] < 1;
    // Audio of exactly window_samples still fits one window and stays batched; one sample more
    // needs a second window, which the lock step does not decode.
    u.serial = !u.invalid && n_samples[k] > window_samples;
  }

  // Mels in parallel, each task writing only its own slot.
  const int64_t mel_start = now_us();
  // The fallback is capped at 8, and the max with 1 below covers hardware_concurrency() returning
  // 0. With no thread count set, 16 cores and 3 utterances, 8 is reduced to 3 workers.
  const int32_t threads =
      s->n_threads >= 1 ? s->n_threads : std::min<int32_t>(static_cast<int32_t>(std::thread::hardware_concurrency()), 8);
  run_parallel(n_utterances, std::min(std::max(threads, 1), n_utterances), [&](int32_t k) {
    BatchSlot& u = slots[static_cast<size_t>(k)];
    if (u.batched() && utterance_mel(m, samples[k], n_samples[k], 1, &u.mel, &u.frames) != TRANSCRIBE_OK) {
      u.mel.clear();
    }
    return true;
  });
  // An empty mel is the failure mark left by the parallel tasks; such a slot falls back to the
  // single run.
  for (BatchSlot& u : slots) {
    if (u.batched() && u.mel.empty()) u.serial = true;
  }
  const int64_t mel_us = now_us() - mel_start;

  const int64_t enc_start = now_us();
  int32_t T_max = 0, n_encoded = 0;
  for (BatchSlot& u : slots) {
    if (!u.batched()) continue;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (transcribe_status st = encode_slot(s, m, setup, u); st != TRANSCRIBE_OK) return st;
    ++n_encoded;
    if (u.batched()) T_max = std::max(T_max, u.T);
  }
  const int64_t enc_us = now_us() - enc_start;
  // The lock step needs one prompt length; a slot whose prompt differs goes serial.
  const BatchSlot* lead = nullptr;
  // The first slot still batched sets the layout: prompt lengths 4, 4, 3 send the third one
  // serial. T_max is not lowered afterwards, so the rest may just carry more masked padding.
  for (BatchSlot& u : slots) {
    if (!u.batched()) continue;
    if (lead == nullptr) lead = &u;
    if (u.prompt.size() != lead->prompt.size() || u.sot_index != lead->sot_index) u.serial = true;
  }

  const int64_t dec_start = now_us();
  int32_t n_batched = 0, tiers = 0, kv_window = 0, prompt_len = 0;
  for (const BatchSlot& u : slots) n_batched += u.batched() ? 1 : 0;
  if (n_batched > 0 && T_max > 0) {
    BatchedDecoder decoder(s, m, setup, slots);
    if (transcribe_status st = decoder.decode(T_max, &tiers, &kv_window, &prompt_len); st != TRANSCRIBE_OK) {
      if (st == TRANSCRIBE_ERR_ABORTED) s->aborted = true;
      return st;
    }
  }
  const int64_t dec_us = now_us() - dec_start;
  int32_t n_done = 0;
  for (BatchSlot& u : slots) {
    // The finished test guards finish_slot, which dereferences the slot's attempt.
    if (u.batched() && u.finished && !finish_slot(m, setup, u)) u.serial = true;
    n_done += u.batched() && u.result.has_result ? 1 : 0;
  }
  // The stages are timed for the batch as a whole, so each batched result gets an equal part: 900
  // us over 4 results is 225 each. The lower bound of 1 avoids a division by zero when none was
  // completed.
  const int32_t share = std::max(n_done, 1);
  for (BatchSlot& u : slots) {
    if (!u.result.has_result) continue;
    u.result.mel_us = mel_us / share;
    u.result.encode_us = enc_us / share;
    u.result.decode_us = dec_us / share;
  }
  const char* perf = std::getenv("TRANSCRIBE_PERF_DEBUG");
  if (perf != nullptr && *perf != '\0' && *perf != '0') {
    int32_t n_serial = 0;
    for (const BatchSlot& u : slots) n_serial += u.serial ? 1 : 0;
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap "
                   "%d) prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                   n_utterances, n_done, n_serial, tiers, setup.segments_wanted ? 1 : 0, T_max, kv_window,
                   hp.max_target_positions, prompt_len, static_cast<double>(mel_us) / 1e3,
                   static_cast<double>(enc_us) / 1e3, n_encoded, static_cast<double>(dec_us) / 1e3);
  }

  // The rest one after another through the single run, then every result in input order.
  std::vector<UtteranceResult> results(slots.size());
  // The single run appends to s->utterances. What it adds beyond base is moved to its place in
  // results, so that batched and single results can be appended together in input order.
  const size_t base = s->utterances.size();
  for (int32_t k = 0; k < n_utterances; ++k) {
    BatchSlot& u = slots[static_cast<size_t>(k)];
    if (u.result.has_result) {
      results[static_cast<size_t>(k)] = std::move(u.result);
      continue;
    }
    const transcribe_status st = run_serial(session, samples + k, n_samples + k, 1, params);
    if (s->utterances.size() > base) {
      results[static_cast<size_t>(k)] = std::move(s->utterances.back());
      s->utterances.pop_back();
    }
    // Only an abort ends the loop early; after another failing status the remaining utterances are
    // still run.
    if (st == TRANSCRIBE_ERR_ABORTED) return st;
  }
  for (UtteranceResult& r : results) s->utterances.push_back(std::move(r));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
