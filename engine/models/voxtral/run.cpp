// The voxtral runs: one utterance (whole windows of log-mel, one encoder graph per window, the
// chat prompt, a one-shot or chunked prefill, greedy steps) and a batch (every phase once for
// all utterances, or one utterance after another).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/voxtral/decoder.h"
#include "engine/models/voxtral/encoder.h"
#include "engine/models/voxtral/model.h"
#include "engine/models/voxtral/names.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::voxtral {
namespace {

constexpr const char* kVoxRunLabel = "voxtral run";

// Lets a joint batch run while dumping is on; without it serial_batch_reason sends such a batch
// down the serial path. Relaxed ordering is enough because the flag publishes no other data.
std::atomic<bool> g_joint_batch_dumps{false};

// The decoder context a run may use: the session's limit when it is below the model's.
int32_t vox_context_limit(const VoxtralSession* s, const VoxtralHParams& hp) {
  // A limit of zero or less counts as unset, and one above the model's maximum has no effect. With
  // a maximum of 1000, limits of 0 and 2000 both give 1000, while 400 gives 400.
  const int32_t n = s->context_limit;
  return n > 0 && n < hp.dec_max_position_embeddings ? n : hp.dec_max_position_embeddings;
}

// Output tokens of an audio run of n_audio tokens, with room for them after a T-token prompt.
int32_t vox_budget(int32_t n_audio, int32_t L, int32_t T) {
  // The budget grows with the audio but never drops below kGenerationReserve unless the context is
  // shorter than that. With L = 1000, T = 700 and 600 audio tokens it is cut to the 300 positions
  // left. The outer max turns a prompt longer than L into 0 instead of a negative count.
  return std::max(std::min(std::max(kGenerationReserve, n_audio), L - T), 0);
}

// `n` samples at the start of W windows of silence, and their log-mel into *out.
transcribe_status vox_log_mel(const VoxtralModel& m, const float* samples, int32_t n, int32_t W, int32_t threads,
                              std::vector<float>* out, int32_t* bins, int32_t* frames) {
  const size_t S = static_cast<size_t>(window_samples(m.hparams));
  // The buffer starts as zeros, so whatever the samples do not cover is the silence that fills up
  // the last window. The copy is clamped to the buffer, which keeps a W too small for n from
  // writing past its end.
  std::vector<float> padded(static_cast<size_t>(W) * S, 0.0f);
  std::copy_n(samples, std::min(static_cast<size_t>(n), padded.size()), padded.begin());
  return m.mel->compute(padded.data(), padded.size(), *out, *bins, *frames, threads, 0);
}

// Frames [first, first + F) of a mel-major spectrogram of `frames` frames, as the encoder takes
// them: a frame's bins together.
void vox_window_frames(const std::vector<float>& mel, int32_t bins, int32_t frames, int32_t first, int32_t F,
                       float* out) {
  for (int32_t f = 0; f < F; ++f) {
    for (int32_t b = 0; b < bins; ++b) {
      // The source stride is the full frame count, not F, because the spectrogram may hold more
      // frames than one window. With 128 bins, 6000 frames and first = 3000, bin 1 of frame f = 2
      // is read from 1 * 6000 + 3000 + 2 = 9002 and written to 2 * 128 + 1 = 257. Nothing is
      // bounds-checked here; callers compare bins and frames with the window layout first.
      out[static_cast<size_t>(f) * bins + b] = mel[static_cast<size_t>(b) * frames + first + f];
    }
  }
}

// Every window of the session's spectrogram through the encoder, into s->audio_emb.
transcribe_status vox_encode_windows(VoxtralSession* s, const VoxtralModel& m, int32_t W, int32_t bins,
                                     int32_t frames, bool dumping) {
  const VoxtralHParams& hp = m.hparams;
  const int32_t F = window_frames(hp), A = window_tokens(hp);
  const size_t H = static_cast<size_t>(hp.dec_hidden_size);
  // Sized for all windows before the loop, so each window can copy its rows straight to their
  // final place.
  s->audio_emb.assign(H * static_cast<size_t>(A) * static_cast<size_t>(W), 0.0f);
  std::vector<float> input(static_cast<size_t>(bins) * static_cast<size_t>(F));
  for (int32_t j = 0; j < W; ++j) {
    // Checked before each window, so a long recording can be stopped between encoder graphs
    // instead of after the last one.
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (new_compute_context(s, kEncoderArenaBytes, {}) != TRANSCRIBE_OK) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run: ggml_init (encoder) failed — out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph g = build_encoder_graph(s->compute_ctx.get(), m.weights, hp, F, s->enc_use_flash);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    transcribe_status st = allocate_graph(s, g.graph, {.new_scheduler = "voxtral run: ggml_backend_sched_new"});
    if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run: encoder graph allocation failed — out of memory.");
    }
    if (st != TRANSCRIBE_OK) return st;
    // The same F-frame input buffer serves every window; it is overwritten completely each time,
    // so nothing of the previous window remains.
    vox_window_frames(s->mel_buf, bins, frames, j * F, F, input.data());
    ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
    int64_t unused = 0;
    if ((st = compute_graph(s, g.graph, {.compute = "voxtral run: encoder compute"}, &unused)) != TRANSCRIBE_OK) {
      return st;
    }
    // Later windows would dump under the same tensor names, so only the first is written.
    if (dumping && j == 0) {
      for (const ggml_tensor* b : g.blocks) dump_tensor(ggml_get_name(b), b, "enc.block");
      dump_tensor(names::kEncOut, g.enc_out, "enc");
      dump_tensor(names::kProjOut, g.out, "proj");
    }
    // Window j owns the A rows that start at j * A, which keeps the embeddings in time order
    // without gaps. With A = 375 and H = 4, window 2 starts at float 3000. The byte count comes
    // from the tensor, so the graph's output must be exactly A x H floats or it would run into the
    // next window's rows.
    ggml_backend_tensor_get(g.out, s->audio_emb.data() + static_cast<size_t>(j) * A * H, 0, ggml_nbytes(g.out));
  }
  return TRANSCRIBE_OK;
}

// The session's single cache holding at least `needed` positions.
transcribe_status vox_ensure_kv(VoxtralSession* s, const VoxtralModel& m, int32_t needed) {
  // A larger cache than needed is kept as it is, with the rows of the earlier run still in it;
  // run() clears them before the prefill.
  if (s->kv.k != nullptr && s->kv.capacity >= needed) return TRANSCRIBE_OK;
  const VoxtralHParams& hp = m.hparams;
  // The old cache goes first, so that the old and the new one do not occupy backend memory at the
  // same time.
  s->kv.release();
  if (!causal_lm::kv_init(s->kv, m.backend, needed, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                          cache_type_for(s->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.",
                   needed);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// The one-shot prefill of the whole prompt; the last row's logits into *logits.
transcribe_status vox_prefill_once(VoxtralSession* s, const VoxtralModel& m, const VoxtralPrompt& prompt,
                                   int32_t n_audio, bool dumping, std::vector<float>* logits) {
  const int32_t T = static_cast<int32_t>(prompt.ids.size());
  if (new_compute_context(s, kPrefillArenaBytes, {}) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run: ggml_init (prefill) failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_context* ctx = s->compute_ctx.get();
  const speech_lm::Prefill g = build_prefill_graph(ctx, m.weights, m, s->kv, T, n_audio, prompt.audio_start,
                                                   prompt.suffix_len, s->dec_use_flash, /*last_only=*/!dumping);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The dumps: embeddings, spliced input, the first, middle and last layers, the head's input.
  struct Tap {
    const ggml_tensor* t;
    const char* label;
  };
  std::vector<Tap> taps;
  if (dumping) {
    char mid[48];
    // The middle layer is found by its name rather than through the graph struct: 30 layers give
    // block 15. ggml_get_tensor returns null for an unknown name, which is why the loops over the
    // taps test for null.
    std::snprintf(mid, sizeof mid, names::kDecBlockFmt, m.hparams.dec_n_layers / 2);
    taps = {{g.token_emb, "dec.token_emb"},  {g.audio_injected, "dec.audio_injected"},
            {g.block0, "dec.block.0"},       {ggml_get_tensor(ctx, mid), "dec.block.mid"},
            {g.block_last, "dec.block.last"}, {g.before_head, "dec.out_before_head"},
            {g.logits, "dec.logits_raw"}};
    for (const Tap& tap : taps) {
      // The taps have to be in the graph before allocate_graph, because that is when their memory
      // is planned; they are read only after the compute.
      if (tap.t != nullptr) ggml_build_forward_expand(g.graph, dump_mark_output(const_cast<ggml_tensor*>(tap.t)));
    }
  }
  transcribe_status st = allocate_graph(s, g.graph, {.new_scheduler = "voxtral run: ggml_backend_sched_new"});
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral run: prefill graph allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.");
  }
  if (st != TRANSCRIBE_OK) return st;
  std::vector<int32_t> positions(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
  // One half-precision entry per pair of rows, so the size grows with the square of the prompt:
  // 2000 rows take 4,000,000 entries, or 8 MB.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
  causal_lm::prefill_mask(mask.data(), T, T, 0);
  // Inputs can be written only now, since the tensors have no backend memory before the
  // allocation.
  ggml_backend_tensor_set(g.input_ids, prompt.ids.data(), 0, prompt.ids.size() * sizeof(int32_t));
  set_f32(g.audio, s->audio_emb);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  int64_t unused = 0;
  if ((st = compute_graph(s, g.graph, {.compute = "voxtral run: prefill compute"}, &unused)) != TRANSCRIBE_OK) {
    return st;
  }
  // The prompt now fills cache rows 0 to T - 1, so the first generated token goes to row T.
  s->kv.n_past = s->kv.n_cached = T;
  for (const Tap& tap : taps) {
    if (tap.t != nullptr) dump_tensor(ggml_get_name(tap.t), tap.t, tap.label);
  }
  logits->resize(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits->data(), 0, ggml_nbytes(g.logits));
  return TRANSCRIBE_OK;
}

// The first of several equal maxima wins, and an empty vector gives 0.
int32_t vox_argmax(const std::vector<float>& v) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Text, raw text and the one segment of a decoded utterance, into `r`.
void vox_fill_result(const VoxtralModel& m, std::vector<int32_t> tokens, int32_t n_samples, UtteranceResult* r) {
  // Only the end token that stopped the decode is dropped. A run that ended on its budget has none
  // and keeps all its tokens.
  if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
  r->raw_text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
  r->text = trim_whitespace(r->raw_text);
  r->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r->has_result = true;
  SegmentResult seg;
  seg.text = r->text;
  const int32_t rate = m.hparams.sample_rate;
  // Widened to 64 bits before the multiplication, which would overflow 32 bits after about 2.1
  // million samples. 48000 samples at 16000 Hz give 3000 ms; a rate of zero gives 0 instead of a
  // division by zero.
  seg.t1_ms = rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0;
  r->segments = {seg};
}

// What the step loop's hooks need.
struct VoxStepContext {
  // Both pointers are borrowed. The struct lives on run()'s stack and reaches the hooks through
  // GreedyHooks::user, so it must outlive the greedy_decode call.
  VoxtralSession* s;
  const VoxtralModel* m;
  int32_t limit;  // the run's context L
};

// At the end of the step graph's positions: twice as many (never past L), the cache grown to hold
// them with its rows kept, and a step graph over them.
transcribe_status vox_widen_steps(void* user, int32_t position, int32_t* width, speech_lm::Step* g) {
  auto* c = static_cast<VoxStepContext*>(user);
  // At the limit this reports success but leaves *width and *g alone; the unchanged width is the
  // only sign that there is no more room.
  if (*width >= c->limit) return TRANSCRIBE_OK;
  // With a limit of 1200, a width of 512 goes to 1024, then to 1200, and stays there.
  const int32_t wider = std::min(c->limit, 2 * *width);
  VoxtralSession* s = c->s;
  const VoxtralHParams& hp = c->m->hparams;
  if (s->kv.capacity < wider) {
    // The counters still hold the prompt length set by the prefill. They are moved up to the
    // current position before the growth, so that the rows of the generated tokens count as filled
    // too.
    s->kv.n_past = s->kv.n_cached = position;
    const int32_t grown = kv_capacity_for(wider, c->limit);
    if (!causal_lm::kv_grow(s->kv, c->m->backend, grown, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
                     "transcribe_session_params.n_ctx.",
                     grown);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  // Built after the growth, because the step graph works on the cache's tensors. *width changes
  // only once the new graph is ready, so after a failure it still describes the old one.
  if (transcribe_status st = prepare_step_graph(s, *c->m, wider, g); st != TRANSCRIBE_OK) return st;
  *width = wider;
  return TRANSCRIBE_OK;
}

// The eighth step's logits, for comparing a run's decode with another implementation's.
void vox_dump_step(void*, int32_t index, const speech_lm::Step& g) {
  if (index == 7) dump_tensor(names::kDecLogitsGen8, g.logits, "dec.step");
}

}  // namespace

// The phases hand their data on through the session: mel_buf feeds the encoder, audio_emb feeds
// the prefill and kv feeds the steps, so their order is fixed. Text, segments and has_result are
// written only at the end; an earlier error return leaves those fields as they were.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<VoxtralSession*>(session);
  const auto& m = *static_cast<const VoxtralModel*>(session->model);
  const VoxtralHParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  const bool dumping = dump_enabled();
  std::string instruction;
  // False for null parameters, for a transcription and for an instruct task without a prompt; all
  // three get the transcription prompt below.
  const bool instruct = build_instruction_text(params, &instruction);
  if (!m.mel) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int32_t F = window_frames(hp), A = window_tokens(hp);
  const int32_t W = window_count(hp, n_samples);

  int64_t t0 = now_us();
  int32_t bins = 0, frames = 0;
  if (transcribe_status st = vox_log_mel(m, samples, n_samples, W, s->n_threads, &s->mel_buf, &bins, &frames);
      st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  s->mel_us = now_us() - t0;
  if (bins != hp.enc_num_mel_bins) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run: mel bins %d != %d", bins, hp.enc_num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Extra frames are harmless because they are only skipped by the stride, but with fewer the last
  // window would read outside its bins' rows. The product is taken in 64 bits so that a long input
  // cannot wrap it.
  if (static_cast<int64_t>(frames) < static_cast<int64_t>(W) * F) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run: mel frames %d < %d*%d", frames, W, F);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dumping) {
    const int64_t shape[2] = {bins, frames};
    dump_host_f32(names::kMelIn, s->mel_buf.data(), static_cast<int64_t>(bins) * frames, shape, 2, "frontend.mel.norm");
  }

  t0 = now_us();
  if (transcribe_status st = vox_encode_windows(s, m, W, bins, frames, dumping); st != TRANSCRIBE_OK) return st;
  s->encode_us = now_us() - t0;
  // Every window counts in full, its silence included, so two windows of 375 tokens make 750
  // placeholders even when the second is mostly padding. This has to match the rows in audio_emb,
  // which take the place of the placeholders.
  const int32_t N = A * W;

  VoxtralPrompt prompt;
  if (transcribe_status st = instruct ? build_instruction_prompt(m, instruction, N, &prompt)
                                      : build_transcription_prompt(m, params != nullptr ? params->language : nullptr, N,
                                                                   &prompt);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const int32_t T = static_cast<int32_t>(prompt.ids.size());
  const int32_t L = vox_context_limit(s, hp);
  // T depends on the tokenized text, so the length can be judged only once the prompt exists.
  // Passing this test means L - T is at least kGenerationReserve, which in turn keeps the budget
  // below from falling under the reserve.
  if (L < T + kGenerationReserve) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d incl. "
                   "generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
                   "segments.",
                   N, T - N, L, T + kGenerationReserve);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  const int32_t base = vox_budget(N, L, T);
  const bool instruct_task = params != nullptr && params->task == TRANSCRIBE_TASK_INSTRUCT;
  // The length of an answer to a free instruction does not follow from the length of the audio, so
  // it may use the rest of the context: with L = 1000 and T = 400 that is 600 tokens. The cache
  // and the first step graph are still sized for base only, and vox_widen_steps enlarges them if
  // the decode gets that far.
  const int32_t G = instruct_task ? L - T : base;
  if (transcribe_status st = vox_ensure_kv(s, m, kv_capacity_for(T + base, L)); st != TRANSCRIBE_OK) return st;

  const int64_t t_decode = now_us();
  // The cache may be reused from an earlier run, so its old rows are wiped and the counters reset
  // before the prefill writes from row 0.
  ggml_backend_buffer_clear(s->kv.buffer.get(), 0);
  s->kv.n_past = s->kv.n_cached = 0;
  std::vector<float> logits;
  const int32_t chunk = prefill_chunk_size();
  // A prompt of exactly chunk tokens still goes through the one-shot prefill.
  if (chunk < T) {
    if (dumping) {
      transcribe_log(TRANSCRIBE_LOG_WARN,
                     "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                     "(per-chunk hidden states have no single-shot counterpart)",
                     T, chunk);
    }
    set_session_threads(s);
    if (transcribe_status st = prefill_chunked(s, m, prompt, N, chunk, &logits); st != TRANSCRIBE_OK) return st;
    if (dumping) {
      const int64_t shape[1] = {static_cast<int64_t>(logits.size())};
      dump_host_f32(names::kDecLogits, logits.data(), shape[0], shape, 1, "dec.logits_raw");
    }
  } else if (transcribe_status st = vox_prefill_once(s, m, prompt, N, dumping, &logits); st != TRANSCRIBE_OK) {
    return st;
  }
  s->prefill_us = now_us() - t_decode;
  // The prefill already yields the first token, so the step loop starts with one token in hand and
  // feeds it at position T.
  std::vector<int32_t> tokens{vox_argmax(logits)};

  const int64_t t_steps = now_us();
  // The first step graph spans roughly the prompt plus the base budget instead of the whole
  // context, so short runs do not attend over positions they never reach.
  int32_t n_kv = speech_lm::kv_size_pow2(T + base, s->kv.capacity);
  speech_lm::Step step;
  if (transcribe_status st = prepare_step_graph(s, m, n_kv, &step); st != TRANSCRIBE_OK) return st;
  VoxStepContext step_ctx{.s = s, .m = &m, .limit = L};
  speech_lm::GreedyHooks hooks;
  hooks.user = &step_ctx;
  hooks.widen = &vox_widen_steps;
  if (dumping) hooks.after_step = &vox_dump_step;
  speech_lm::DecodeResult decoded;
  if (transcribe_status st = speech_lm::greedy_decode(s, s->sched.get(), step, T, n_kv, hp.eos_id, G, kVoxRunLabel,
                                                      tokens, &decoded, &hooks);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->steps_us = now_us() - t_steps;
  s->steps = decoded.steps;
  // The cache holds the prompt and one row for each step: a 400-token prompt and 20 steps leave it
  // at 420.
  s->kv.n_past = s->kv.n_cached = T + decoded.steps;
  s->decode_us = now_us() - t_decode;
  // A repetition stop sets both flags, a budget stop only truncated; an end token sets neither.
  if (decoded.stop == speech_lm::DecodeStop::repetition) {
    s->truncated = true;
    s->repetition_stopped = true;
  } else if (decoded.stop == speech_lm::DecodeStop::budget) {
    s->truncated = true;
  }
  UtteranceResult r;
  vox_fill_result(m, std::move(tokens), n_samples, &r);
  s->text = r.text;
  s->raw_text = r.raw_text;
  s->timestamp_kind = r.timestamp_kind;
  s->segments = r.segments;
  // These runs produce no token, word or language details, so values from an earlier run are
  // cleared rather than left beside the new text.
  s->tokens.clear();
  s->words.clear();
  s->language.clear();
  s->has_result = true;
  // The result is stored before the status is chosen, so a caller that gets one of these two
  // errors can still read the partial text. Repetition is tested first because it also sets
  // truncated.
  if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

void set_joint_batch_dumps_for_testing(bool on) { g_joint_batch_dumps.store(on, std::memory_order_relaxed); }

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  // Each utterance goes through run(), so it gets its own prompt, its own budget and, where
  // needed, a chunked prefill.
  return run_utterances_serial(session, samples, n_samples, n, [&](const float* audio, int32_t count) {
    return run(session, audio, count, params);
  });
}

// Null means the batch can run jointly; otherwise the text names the first obstacle found.
// *needs_chunks is written only when the obstacle is prompt length, so a caller can preset it to
// -1 to tell that case apart.
const char* serial_batch_reason(const VoxtralSession* s, const transcribe_run_params* params,
                                const int32_t* n_samples, int32_t n, int32_t* needs_chunks) {
  // The joint encoder, prefill and step graphs are all built with flash attention switched on, so
  // a session that has it off for either half cannot use them.
  if (!s->enc_use_flash || !s->dec_use_flash) return "flash attention is off";
  if (n < 2) return "one utterance";
  if (dump_enabled() && !g_joint_batch_dumps.load(std::memory_order_relaxed)) return "tensor dumping is on";
  // An instruction may use the rest of its context and widen its cache on the way, while a joint
  // batch shares one budget and a cache of fixed size.
  if (params != nullptr && params->task == TRANSCRIBE_TASK_INSTRUCT) return "an instruction";
  const auto& hp = static_cast<const VoxtralModel*>(s->model)->hparams;
  const int64_t A = window_tokens(hp), chunk = prefill_chunk_size();
  for (int32_t i = 0; i < n; ++i) {
    if (n_samples[i] < 1) continue;
    // Counts audio tokens only, so it is a lower bound on the prompt length. With A = 375 and a
    // chunk of 2048, five windows (1875) pass and six (2250) send the whole batch to the serial
    // path. A is 64-bit, which keeps the product from wrapping.
    if (A * window_count(hp, n_samples[i]) > chunk) {
      if (needs_chunks != nullptr) *needs_chunks = i;
      return "a prompt needs chunked prefill";
    }
  }
  return nullptr;
}

namespace {

// One utterance of a joint batch.
struct VoxBatchItem {
  // Set once the log-mel succeeded and cleared again when the prompt fails or is too long. The
  // item keeps its place in the batch either way, as an inactive lane.
  bool usable = false;
  // Chooses the status of an unusable item: TRANSCRIBE_ERR_INPUT_TOO_LONG instead of
  // TRANSCRIBE_ERR_INVALID_ARGUMENT.
  bool too_long = false;
  int32_t windows = 0;  // 0: no samples, or its log-mel failed
  std::vector<float> mel;
  int32_t frames = 0;
  std::vector<float> audio;  // hidden_size x A x windows
  VoxtralPrompt prompt;
  int32_t n_audio = 0;
  // Holds only the token from the prefill; the complete output is collected in the step lanes.
  std::vector<int32_t> tokens;
  uint8_t stop = 0;  // 0 eos or not decoded, 1 budget or context, 2 repetition
};

// Lays the windows of all utterances side by side as one batch, encodes them in a single graph and
// then deals the outputs back to their owners. Needs at least one window in total, which run_batch
// checks before the call.
transcribe_status vox_batch_encode(VoxtralSession* s, const VoxtralModel& m, std::vector<VoxBatchItem>& items,
                                   int64_t* enc_us) {
  const VoxtralHParams& hp = m.hparams;
  const int32_t F = window_frames(hp), A = window_tokens(hp), M = hp.enc_num_mel_bins;
  const size_t H = static_cast<size_t>(hp.dec_hidden_size);
  std::vector<std::pair<int32_t, int32_t>> jobs;  // (utterance, window)
  for (int32_t u = 0; u < static_cast<int32_t>(items.size()); ++u) {
    // Utterances with 2, 0 and 1 windows give the jobs (0,0), (0,1) and (2,0); an item without
    // windows simply contributes none.
    for (int32_t w = 0; w < items[static_cast<size_t>(u)].windows; ++w) jobs.emplace_back(u, w);
  }
  const int32_t J = static_cast<int32_t>(jobs.size());
  std::vector<float> input(static_cast<size_t>(M) * F * static_cast<size_t>(J));
  for (int32_t j = 0; j < J; ++j) {
    const VoxBatchItem& it = items[static_cast<size_t>(jobs[static_cast<size_t>(j)].first)];
    // M can stand for the item's own bin count because run_batch accepts a spectrogram only when
    // the two are equal. The frame count differs between utterances, so it comes from the item.
    vox_window_frames(it.mel, M, it.frames, jobs[static_cast<size_t>(j)].second * F, F,
                      input.data() + static_cast<size_t>(j) * M * F);
  }
  if (new_compute_context(s, kPrefillArenaBytes, {}) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const EncoderGraphBatched g = build_encoder_graph_batched(s->compute_ctx.get(), m.weights, hp, F, J, true);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  transcribe_status st = allocate_graph(s, g.graph, {});
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: encoder graph allocation failed — out of memory.");
  }
  if (st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
  if ((st = compute_graph(s, g.graph, {}, enc_us)) != TRANSCRIBE_OK) return st;
  std::vector<float> out(static_cast<size_t>(ggml_nelements(g.out)));
  ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
  const size_t window = static_cast<size_t>(A) * H;
  for (int32_t j = 0; j < J; ++j) {
    const auto [u, w] = jobs[static_cast<size_t>(j)];
    VoxBatchItem& it = items[static_cast<size_t>(u)];
    // The first window of an utterance sizes the buffer for all of its windows; the later ones
    // only fill in their own slice.
    if (it.audio.empty()) it.audio.assign(window * static_cast<size_t>(it.windows), 0.0f);
    // The source is indexed by job and the destination by the window within its utterance: job
    // (2,0) from the example is read at 2 * window and written to the start of utterance 2's
    // buffer.
    std::copy_n(out.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(j) * window), window,
                it.audio.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(w) * window));
  }
  return TRANSCRIBE_OK;
}

// The batched cache for B sequences of C positions, cleared.
transcribe_status vox_batch_cache(VoxtralSession* s, const VoxtralModel& m, int32_t B, int32_t C) {
  // Both sizes must match exactly, unlike the single cache where a larger one will do, because the
  // batched graphs are built for B lanes of C positions.
  if (s->kv_batched.k != nullptr && s->kv_batched_n == B && s->kv_batched_ctx == C) {
    ggml_backend_buffer_clear(s->kv_batched.buffer.get(), 0);
    return TRANSCRIBE_OK;
  }
  const VoxtralHParams& hp = m.hparams;
  s->kv_batched.release();
  // Zeroed before the new allocation, so a failure cannot leave sizes that describe the released
  // cache.
  s->kv_batched_n = s->kv_batched_ctx = 0;
  if (!causal_lm::kv_init_batched(s->kv_batched, m.backend, C, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers, B,
                                  cache_type_for(s->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  s->kv_batched_n = B;
  s->kv_batched_ctx = C;
  return TRANSCRIBE_OK;
}

// Every usable prompt, padded to P rows, in one graph; the first tokens into items[u].tokens.
transcribe_status vox_batch_prefill(VoxtralSession* s, const VoxtralModel& m, std::vector<VoxBatchItem>& items,
                                    int32_t P, int32_t audio_max, int64_t* prefill_us) {
  // Unusable items are counted as well, so a lane's number is always its utterance's number and no
  // mapping is needed.
  const int32_t B = static_cast<int32_t>(items.size());
  const size_t H = static_cast<size_t>(m.hparams.dec_hidden_size);
  if (new_compute_context(s, kPrefillArenaBytes, {}) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: ggml_init (prefill) failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const speech_lm::PrefillBatched g = build_prefill_graph_batched(s->compute_ctx.get(), m.weights, m, s->kv_batched, P,
                                                                  std::max(audio_max, 1), B, true);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  transcribe_status st = allocate_graph(s, g.graph, {});
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: prefill graph allocation failed — out of memory.");
  }
  if (st != TRANSCRIBE_OK) return st;
  // The lanes point into items instead of copying, so prompts and audio must stay in place until
  // the inputs are set.
  speech_lm::set_prefill_batched_inputs(g, P, B, static_cast<int32_t>(H), [&](int32_t u) {
    const VoxBatchItem& it = items[static_cast<size_t>(u)];
    return speech_lm::PrefillLane{.active = it.usable,
                                  .prompt = &it.prompt.ids,
                                  .audio = it.audio.data(),
                                  .n_audio = it.n_audio,
                                  .audio_start = it.prompt.audio_start};
  });
  if ((st = compute_graph(s, g.graph, {}, prefill_us)) != TRANSCRIBE_OK) return st;
  // run_batch gets here with dumping on only when the testing flag allows it, since such a batch
  // otherwise runs serially.
  if (dump_enabled()) dump_tensor(ggml_get_name(g.logits), g.logits, "dec.prefill");
  const std::vector<int32_t> first = speech_lm::prefill_batched_first(g, B);
  for (int32_t u = 0; u < B; ++u) {
    VoxBatchItem& it = items[static_cast<size_t>(u)];
    // An inactive lane yields an id too, but it means nothing and is dropped.
    if (it.usable) it.tokens = {first[static_cast<size_t>(u)]};
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// On the joint path a successful return adds one result per input, in input order, and a bad
// utterance is reported in its own status. A failure of a shared graph or of the cache fails the
// whole call before any result is added.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<VoxtralSession*>(session);
  const auto& m = *static_cast<const VoxtralModel*>(session->model);
  if (!m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  // Stays at -1 unless chunking is the reason, and so decides whether the debug line below
  // applies.
  int32_t needs_chunks = -1;
  if (serial_batch_reason(s, params, n_samples, n, &needs_chunks) != nullptr) {
    if (needs_chunks >= 0) {
      const VoxtralHParams& hp = m.hparams;
      transcribe_log(TRANSCRIBE_LOG_DEBUG,
                     "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially "
                     "so prefill can chunk",
                     needs_chunks,
                     static_cast<long long>(window_tokens(hp)) * window_count(hp, n_samples[needs_chunks]),
                     prefill_chunk_size());
    }
    return run_batch_serial(session, samples, n_samples, n, params);
  }
  const VoxtralHParams& hp = m.hparams;
  std::string instruction;
  // Instruct tasks have already left for the serial path, so true can only mean a translation
  // here.
  const bool translate = build_instruction_text(params, &instruction);
  const char* language = params != nullptr ? params->language : nullptr;

  std::vector<VoxBatchItem> items(static_cast<size_t>(n));
  const int64_t t_mel = now_us();
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_thread_count(8);
  run_parallel(n, threads, [&](int32_t u) {
    VoxBatchItem& it = items[static_cast<size_t>(u)];
    // A bad utterance still returns true; its windows count stays 0, which is what marks it as
    // unusable afterwards.
    if (samples[u] == nullptr || n_samples[u] < 1) return true;
    const int32_t W = window_count(hp, n_samples[u]);
    int32_t bins = 0, frames = 0;
    // One thread per spectrogram, as the utterances themselves are spread over the threads. Each
    // call writes only to its own item, so no lock is needed.
    if (vox_log_mel(m, samples[u], n_samples[u], W, 1, &it.mel, &bins, &frames) == TRANSCRIBE_OK &&
        bins == hp.enc_num_mel_bins && static_cast<int64_t>(frames) >= static_cast<int64_t>(W) * window_frames(hp)) {
      it.windows = W;
      it.frames = frames;
    }
    return true;
  });
  const int64_t mel_us = now_us() - t_mel;
  bool any_job = false;
  for (VoxBatchItem& it : items) {
    it.usable = it.windows > 0;
    any_job = any_job || it.usable;
  }
  auto empty_results = [&](bool with_too_long) {
    for (const VoxBatchItem& it : items) {
      UtteranceResult r;
      r.status = with_too_long && it.too_long ? TRANSCRIBE_ERR_INPUT_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s->utterances.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  };
  // Leaves before the encoder, which would otherwise be built for zero windows. The call succeeds,
  // and each utterance carries its own error.
  if (!any_job) return empty_results(false);

  int64_t enc_us = 0;
  if (transcribe_status st = vox_batch_encode(s, m, items, &enc_us); st != TRANSCRIBE_OK) return st;

  const int32_t L = vox_context_limit(s, hp), A = window_tokens(hp);
  int32_t P = 0, M = 0;
  for (int32_t u = 0; u < n; ++u) {
    VoxBatchItem& it = items[static_cast<size_t>(u)];
    if (!it.usable) continue;
    it.n_audio = A * it.windows;
    const transcribe_status st = translate ? build_instruction_prompt(m, instruction, it.n_audio, &it.prompt)
                                           : build_transcription_prompt(m, language, it.n_audio, &it.prompt);
    if (st != TRANSCRIBE_OK) {
      // The other utterances go on; this one ends with TRANSCRIBE_ERR_INVALID_ARGUMENT because
      // too_long stays false.
      it.usable = false;
      continue;
    }
    const int32_t T = static_cast<int32_t>(it.prompt.ids.size());
    if (L < T + kGenerationReserve) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token "
                     "context (need %d incl. generation reserve). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it into segments.",
                     u, it.n_audio, T - it.n_audio, L, T + kGenerationReserve);
      it.usable = false;
      it.too_long = true;
      continue;
    }
    // Only utterances that passed the checks count, so a rejected long one does not inflate the
    // padding of the rest.
    P = std::max(P, T);
    M = std::max(M, it.n_audio);
  }
  // P is still 0 when every prompt was rejected. The encoder has run by then, but there is nothing
  // to prefill.
  if (P == 0) return empty_results(true);

  // One budget for all lanes, taken from the longest prompt and the longest audio, so shorter
  // utterances may generate as many tokens as the longest.
  const int32_t G = vox_budget(M, L, P);
  // The joint decode has no widening hook, so the cache has to fit the padded prompt and the full
  // budget from the start. vox_budget keeps P + G within L.
  const int32_t C = speech_lm::kv_size_pow2(P + G, L);
  if (transcribe_status st = vox_batch_cache(s, m, n, C); st != TRANSCRIBE_OK) return st;
  int64_t prefill_us = 0;
  if (transcribe_status st = vox_batch_prefill(s, m, items, P, M, &prefill_us); st != TRANSCRIBE_OK) return st;

  if (new_compute_context(s, kBatchStepArenaBytes, {}) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: ggml_init (step) failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // This single graph, built over all C positions, is reused for every step of every lane.
  const speech_lm::Step sg = build_step_graph_batched(s->compute_ctx.get(), m.weights, m, s->kv_batched, C, n, true);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate_graph(s, sg.graph, {}); st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: step graph allocation failed — out of memory.");
    }
    return st;
  }
  set_session_threads(s);
  speech_lm::StepLanes lanes(n);
  int32_t usable = 0;
  for (int32_t u = 0; u < n; ++u) {
    const VoxBatchItem& it = items[static_cast<size_t>(u)];
    // Each lane starts from its own prompt length, not from the padded P. An unusable lane passes
    // token 0 only as a filler, since its tokens vector is empty.
    lanes.after_prefill(u, it.usable, it.prompt.ids.size(), it.usable ? it.tokens.front() : 0, 0);
    usable += it.usable ? 1 : 0;
  }
  CausalDecodeTiming timing;
  std::vector<uint8_t> reasons;
  if (transcribe_status st = speech_lm::decode_lanes(s, sg, C, hp.eos_id, G, lanes, &timing, &reasons);
      st != TRANSCRIBE_OK) {
    return st;
  }
  std::vector<std::vector<int32_t>>& tokens = lanes.tokens;
  // The shared times are split evenly over the usable utterances: 300 ms of log-mel over three
  // gives 100 ms each, and unusable ones are charged nothing.
  const int64_t K = std::max(usable, 1);
  for (int32_t u = 0; u < n; ++u) {
    VoxBatchItem& it = items[static_cast<size_t>(u)];
    UtteranceResult r;
    if (it.usable) {
      it.stop = reasons[static_cast<size_t>(u)];
      // The lane's tokens are moved out and must not be read again after this.
      vox_fill_result(m, std::move(tokens[static_cast<size_t>(u)]), n_samples[u], &r);
      r.status = it.stop == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                 : it.stop == 1 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                : TRANSCRIBE_OK;
      // One cut-off utterance is enough to mark the session, while the call still returns
      // TRANSCRIBE_OK; which one it was shows in the results' statuses.
      if (it.stop != 0) s->truncated = true;
      r.mel_us = mel_us / K;
      r.encode_us = enc_us / K;
      r.decode_us = (prefill_us + timing.elapsed_us) / K;
    } else {
      r.status = it.too_long ? TRANSCRIBE_ERR_INPUT_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    s->utterances.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
