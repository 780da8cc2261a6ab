/*
 * Turns one utterance into text by walking a log-mel spectrogram window by window through an
 * encoder and a token decoder. A run first computes the spectrogram, then resolves the caller's
 * parameters into a setup that stays in place for all its windows. Each window is encoded, gets a
 * prompt built from the setup and the text history, has its cross-attention cache refilled and is
 * decoded; its tokens are then split into segments, and the split decides where the next window
 * starts. Tokens gather in a local run state, while segments, traces and timings go straight to
 * the session. The order matters: language detection and the cross cache both read the encoder
 * output of the current window, so neither can run before the encoder.
 */
#include "engine/models/whisper/run.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/whisper/decoder.h"
#include "engine/models/whisper/decoder_graph.h"
#include "engine/models/whisper/encoder.h"
#include "engine/models/whisper/graph_decoder.h"
#include "engine/models/whisper/prompt.h"
#include "engine/models/whisper/whisper_ext.h"
#include "engine/models/whisper/window_decode.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::whisper {
namespace {

// Without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trim_prompt_space(std::string_view s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  // A string of nothing but whitespace must return here: `b` would be npos, and substr throws when
  // its start lies past the end.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Null and "" both count as not given, so callers needn't tell an unset field from an empty one.
bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

// Both the slot and the type code have to match; the model plays no part in the answer.
bool supports_ext(const transcribe_model* /*model*/, int32_t mode, uint32_t fourcc) {
  return mode == kExtForRun && fourcc == TRANSCRIBE_WHISPER_RUN_EXT_TYPE;
}

// Encodes the transcript prefix to plain text tokens. Blank text succeeds with an empty `out`, so
// success alone doesn't mean there is a prefix. Used by validate_run to check the length and again
// by prepare_run for the tokens that are decoded.
transcribe_status encode_prefix(const WhisperModel& m, std::string_view text, std::vector<int32_t>* out) {
  out->clear();
  const std::string_view trimmed = trim_prompt_space(text);
  if (trimmed.empty()) return TRANSCRIBE_OK;
  // The text is trimmed and then given exactly one leading space, so "Hello", " Hello" and
  // "Hello\n" all encode to the same tokens.
  const std::string spaced = " " + std::string(trimmed);
  if (transcribe_status st = encode_prompting_text(m.vocab, spaced, *out, "prefix"); st != TRANSCRIBE_OK) return st;
  for (int32_t id : *out) {
    // Text tokens lie below the end-of-text id and special tokens start at it. A special token in
    // the prefix would act as a control token in the decoder prompt, so the whole run is refused.
    if (id < 0 || id >= m.eot_id) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: prefix encodes to special token id %d", id);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

// Checks the parameters without writing to the session, so a refusal leaves earlier results as
// they were. run() dereferences the session, its model and the parameters with no null test of its
// own and relies on the one here.
transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* p) {
  if (session == nullptr || p == nullptr || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = static_cast<const WhisperModel&>(*session->model);
  const auto* ext = static_cast<const transcribe_whisper_run_ext*>(p->ext);
  if (ext != nullptr) {
    if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_WHISPER_RUN_EXT_TYPE, 80); st != TRANSCRIBE_OK) {
      return st;
    }
  }
  const int32_t n_text_ctx = m.hparams.max_target_positions;
  if (has_text(p->prefix)) {
    if (p->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    std::vector<int32_t> prefix;
    if (transcribe_status st = encode_prefix(m, p->prefix, &prefix); st != TRANSCRIBE_OK) return st;
    // Keeps the prefix below half of the decoder context so that room is left for sampled tokens.
    // With a context of 448 the half is 224: 223 tokens pass, 224 are refused, and the message
    // gives 223 as the limit.
    if (prefix.size() >= static_cast<size_t>(n_text_ctx / 2)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d",
                     prefix.size(), n_text_ctx / 2 - 1);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  // What follows concerns only the extension's fields, so a run without one is finished here.
  if (ext == nullptr) return TRANSCRIBE_OK;
  // Tokens or text, either one makes an extension prompt. It would compete with the generic
  // vocabulary and prompt for the same context before the transcript, hence the refusal to take
  // both.
  const bool ext_prompt = (ext->prompt_tokens != nullptr && ext->n_prompt_tokens > 0) || has_text(ext->initial_prompt);
  if ((!collect_vocabulary_terms(p).empty() || has_text(p->prompt)) && ext_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                   "initial_prompt/prompt_tokens");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Every prompt token reaches the decoder's embedding lookup, which has no row past the
  // vocabulary.
  if (ext->n_prompt_tokens > 0 && ext->prompt_tokens == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens is null but n_prompt_tokens is %zu",
                   ext->n_prompt_tokens);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The null check above has to come first, since this loop reads through the pointer. With a
  // count of 0 the pointer is never touched and may be null.
  for (size_t i = 0; i < ext->n_prompt_tokens; ++i) {
    const int32_t id = ext->prompt_tokens[i];
    if (!in_vocab(m.hparams, id)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens[%zu] = %d is outside the vocabulary (vocab_size %d)",
                     i, id, m.hparams.vocab_size);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper

namespace transcribe::whisper {
namespace {

// Whether the back end makes rebuilding a graph per token costly enough for the reusable step
// graph: the CPU kinds and tensor dumping keep the rebuilt graph.
bool reusable_step_graph(const WhisperModel& m) {
  const int32_t kind = m.selection.primary_kind;
  // Both conditions must hold: a listed kind gives false whatever the dump setting, and dumping
  // gives false on every kind. run() can still force the step graph through the session's flag.
  return !(kind == 0 || kind == 1 || kind == 7) && !dump_enabled();
}

// What a run gathers across its windows. finish_run turns it into the session's results, both at
// the normal end and after an abort.
struct RunState {
  std::vector<int32_t> all_tokens;   // prefix, then every window's sampled tokens
  std::vector<int32_t> text_tokens;  // the text among them
  bool segments_wanted = false;
  // Stays 0 until the first window is encoded; finish_run then reports a decode time of 0 instead
  // of the time since the clock's origin.
  int64_t decode_start_us = 0;
};

// The window's caches: kept while their sizes fit, the cross caches filled from the encoder.
transcribe_status prepare_window_caches(WhisperSession* s, const WhisperModel& m, int32_t T) {
  const WhisperHParams& hp = m.hparams;
  WhisperKvCache& kv = s->kv;
  // The cross cache is sized by the encoder's frame count, so a different `T` forces a new cache
  // just as a different context length does. Otherwise the allocation is reused from window to
  // window and run to run.
  if (kv.empty() || kv.batch != 1 || kv.n_ctx != hp.max_target_positions || kv.n_cross != T) {
    if (!kv_cache_init(&kv, m.backend, hp.max_target_positions, T, hp.dec_d_model, hp.dec_n_layers,
                       kv_cache_type(m, s->kv_type))) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: KV cache init failed");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ++s->perf.crosses;
  const int64_t t0 = now_us();
  if (!ensure_compute_ctx(s, size_t{8} << 20)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // The cross keys and values are computed from this window's encoder output. They have to be
  // recomputed for every window even when the cache itself was kept, or the decoder would attend
  // to the previous window's audio.
  WhisperCrossKvGraph g = build_cross_kv_graph(s->compute_ctx.get(), m.weights, hp, kv, s->enc.enc_out, T);
  if (g.encoder_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t built = now_us();
  s->perf.cross.build_us += built - t0;
  if (allocate_graph(s, g.graph, {}) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const int64_t allocated = now_us();
  s->perf.cross.alloc_us += allocated - built;
  int64_t us = 0;
  if (transcribe_status st = compute_graph(s, g.graph, {}, &us); st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(st));
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The wall time since allocation is counted, not the `us` that compute_graph hands back.
  s->perf.cross.compute_us += now_us() - allocated;
  // Set only once the compute has succeeded, so a failed graph doesn't mark the cache as filled.
  kv.cross_filled = true;
  return TRANSCRIBE_OK;
}

// The run's counters at debug level, when TRANSCRIBE_PERF_DEBUG is set and does not start
// with "0"; its value naming "cpu" or "all" adds the host work per token.
void log_perf(const WhisperPerf& p) {
  const char* env = std::getenv("TRANSCRIBE_PERF_DEBUG");
  // Unset, empty and anything beginning with "0" all switch the report off, before any figure is
  // worked out.
  if (env == nullptr || *env == '\0' || *env == '0') return;
  const auto ms = [](int64_t us) { return static_cast<double>(us) / 1e3; };
  // A run that took no decoder steps, such as one aborted before its first window, would divide by
  // zero here; it reports 0 instead.
  const auto avg = [&p](int64_t us) { return p.steps > 0 ? static_cast<double>(us) / p.steps : 0.0; };
  const auto total = [](const WhisperPhaseTimes& t) { return t.build_us + t.alloc_us + t.compute_us + t.tget_us; };
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.chunks,
                 p.encs, p.crosses, p.prompts, p.steps);
  transcribe_log(TRANSCRIBE_LOG_DEBUG,
                 "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
                 ms(total(p.enc)), ms(p.enc.build_us), ms(p.enc.alloc_us), ms(p.enc.compute_us), ms(p.enc.tget_us));
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
                 ms(total(p.cross)), ms(p.cross.build_us), ms(p.cross.alloc_us), ms(p.cross.compute_us));
  transcribe_log(TRANSCRIBE_LOG_DEBUG,
                 "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                 ms(total(p.prompt) + p.prompt_cpu.total_us()), ms(p.prompt.build_us), ms(p.prompt.alloc_us),
                 ms(p.prompt.compute_us), ms(p.prompt.tget_us), ms(p.prompt_cpu.total_us()));
  transcribe_log(TRANSCRIBE_LOG_DEBUG,
                 "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                 ms(total(p.step) + p.step_cpu.total_us()), ms(p.step.build_us), ms(p.step.alloc_us),
                 ms(p.step.compute_us), ms(p.step.tget_us), ms(p.step_cpu.total_us()));
  transcribe_log(TRANSCRIBE_LOG_DEBUG,
                 "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
                 avg(p.step.build_us), avg(p.step.alloc_us), avg(p.step.compute_us), avg(p.step.tget_us),
                 avg(p.step_cpu.total_us()));
  // A substring test, so "1" prints the summary above and stops here, while "cpu" or "all" goes on
  // to the breakdown. Both need the value to pass the "0" test first.
  if (std::strstr(env, "cpu") == nullptr && std::strstr(env, "all") == nullptr) return;
  for (const auto& [label, cpu] : {std::pair{"prompt cpu ", &p.prompt_cpu}, std::pair{"step   cpu ", &p.step_cpu}}) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "[whisper-perf] %s suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)", label,
                   ms(cpu->suppress_us), ms(cpu->ts_us), ms(cpu->sample_us), ms(cpu->logprob_us));
  }
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                 avg(p.step_cpu.suppress_us), avg(p.step_cpu.ts_us), avg(p.step_cpu.sample_us),
                 avg(p.step_cpu.logprob_us));
}

// Publishes the run's results to the session. It works from whatever has been gathered so far,
// which lets an aborted run keep the text of the windows it completed.
void finish_run(WhisperSession* s, const WhisperModel& m, const RunState& r) {
  // Timestamp tokens start right after <|notimestamps|>; raw_text needs this range to tell them
  // from other tokens.
  const TimestampRange ts{.first = m.hparams.no_timestamps_token_id + 1, .n_vocab = m.hparams.vocab_size};
  s->decode_us = r.decode_start_us > 0 ? now_us() - r.decode_start_us : 0;
  // The tokens of all windows are decoded in one call and trimmed once, so spaces between windows
  // survive and only the ends of the whole text are cut.
  std::string text = m.vocab.decode(r.text_tokens.data(), static_cast<int64_t>(r.text_tokens.size()));
  const size_t b = text.find_first_not_of(" \t\r\n");
  text = b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
  s->text = text;
  // Without segment timestamps the result is still one segment holding the whole text, replacing
  // the pieces that run() appended per window. It is added even when the text is empty.
  if (!r.segments_wanted) {
    s->segments.clear();
    SegmentResult seg;
    seg.text = text;
    s->segments.push_back(std::move(seg));
  }
  // `all_tokens` begins with the transcript prefix, whereas `text_tokens` holds only what the
  // windows produced, so the raw text can contain words that the plain text lacks.
  s->raw_text = raw_text(r.all_tokens, m.vocab, ts);
  s->timestamp_kind = r.segments_wanted ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
  log_perf(s->perf);
}

}  // namespace

// Finds the language with a single decoder pass over the start-of-transcript token and picks the
// language token with the highest logit. Needs the first window's encoder output in place and a
// non-empty language table, since entry 0 is read unconditionally; run() checks both by its order
// and its condition. Sets the session's language as well as `token`.
transcribe_status detect_language(WhisperSession* s, const WhisperModel& m, int32_t T, int32_t* token) {
  const int32_t d = m.hparams.dec_d_model;
  // Widened before the multiplication, so the product of width and frames isn't formed in 32 bits.
  s->enc_out_host.resize(static_cast<size_t>(d) * T);
  const int64_t t0 = now_us();
  // The encoder output goes through host memory: read back here, then uploaded below into this
  // graph's own input tensor once that has been allocated.
  ggml_backend_tensor_get(s->enc.enc_out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
  s->perf.enc.tget_us += now_us() - t0;
  if (!ensure_compute_ctx(s, size_t{16} << 20)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  WhisperDecoderGraph g = build_decoder_graph(s->compute_ctx.get(), m.weights, m.hparams,
                                              {.n_tokens = 1, .n_enc_frames = T, .flash = s->flash_dec});
  if (g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (allocate_graph(s, g.graph, {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int32_t start = m.hparams.decoder_start_token_id;
  ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
  ggml_backend_tensor_set(g.encoder_out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
  int64_t us = 0;
  if (transcribe_status st = compute_graph(s, g.graph, {}, &us); st != TRANSCRIBE_OK) return st;
  std::vector<float> logits(static_cast<size_t>(m.hparams.vocab_size));
  ggml_backend_tensor_get(g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
  // `best` indexes the language table, not the vocabulary, so tokens that aren't languages can't
  // win however high they score. The strict comparison keeps the earlier entry on a tie: logits
  // 1.2, 3.4, 3.4 give index 1.
  size_t best = 0;
  for (size_t i = 1; i < m.language_token_ids.size(); ++i) {
    if (logits[static_cast<size_t>(m.language_token_ids[i])] > logits[static_cast<size_t>(m.language_token_ids[best])]) {
      best = i;
    }
  }
  *token = m.language_token_ids[best];
  // The code table may be shorter than the token table. A winner beyond its end still yields a
  // usable token, but leaves the language name empty.
  s->language = best < m.language_codes.size() ? m.language_codes[best] : std::string();
  return TRANSCRIBE_OK;
}


// Computes the log-mel of the whole utterance and lays it out frame by frame, as run() needs it
// for cutting windows.
transcribe_status utterance_mel(const WhisperModel& m, const float* samples, int32_t n_samples, int32_t n_threads,
                                std::vector<float>* frames_by_bins, int32_t* n_frames) {
  const WhisperHParams& hp = m.hparams;
  const int32_t window_samples = hp.n_samples > 0 ? hp.n_samples : kDefaultWindowSamples;
  const int32_t window_frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : kDefaultWindowFrames;
  std::vector<float> padded;
  // Audio that fits in one window is padded with silence to exactly that window. Longer audio is
  // passed on unpadded, and run() fills up its last window with zero frames instead.
  const bool short_form = n_samples <= window_samples;
  if (short_form) {
    padded.assign(static_cast<size_t>(window_samples), 0.0f);
    std::copy(samples, samples + n_samples, padded.begin());
  }
  std::vector<float> mel;
  int32_t bins = 0, total_frames = 0;
  transcribe_status st = m.mel->compute(short_form ? padded.data() : samples,
                                        short_form ? padded.size() : static_cast<size_t>(n_samples), mel, bins,
                                        total_frames, n_threads, 0);
  if (st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(st));
    return st;
  }
  // The encoder's input is sized by the model's bin count, and run() uses that count as the row
  // stride, so a front end that disagrees can't be used.
  if (bins != hp.num_mel_bins) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", bins, hp.num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Padded audio is exactly one window of samples, so any other frame count means that the front
  // end and the model's window sizes don't match.
  if (short_form && total_frames != window_frames) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", total_frames,
                   window_frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The front end returns one row per bin; this transposes to one row per frame. With 2 bins and 3
  // frames, bin 1 of frame 0 moves from index 3 to index 1. A range of frames is then contiguous,
  // and run() can copy a window in one piece.
  frames_by_bins->assign(mel.size(), 0.0f);
  for (int32_t b = 0; b < bins; ++b) {
    for (int32_t f = 0; f < total_frames; ++f) {
      (*frames_by_bins)[static_cast<size_t>(f) * bins + b] = mel[static_cast<size_t>(b) * total_frames + f];
    }
  }
  *n_frames = total_frames;
  return TRANSCRIBE_OK;
}

// Resolves the caller's parameters into the values that stay fixed over the windows, and refuses
// combinations the model can't serve. `out` is expected freshly constructed: the language lookup
// below relies on `language_token` starting out negative.
transcribe_status prepare_run(WhisperSession* s, const WhisperModel& m, const transcribe_run_params& p,
                              RunSetup* out) {
  const WhisperHParams& hp = m.hparams;
  const int32_t n_text_ctx = hp.max_target_positions;
  RunSetup& r = *out;
  transcribe_status st = TRANSCRIBE_OK;

  // Timestamps, task and language.
  if (p.timestamps == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  const bool has_prefix = p.prefix != nullptr && *p.prefix != '\0';
  // An explicit SEGMENT request always wants segments, and AUTO wants them only without a prefix,
  // because a prefix and segment timestamps don't go together. NONE leaves them off.
  r.segments_wanted = p.timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT ||
                      (p.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO && !has_prefix);
  // Support for language detection also stands for a multilingual model here: only then are a task
  // token and a language token put in the prompt.
  r.detect = m.capabilities.supports_language_detect;
  if (r.detect) {
    r.task_token = p.task == TRANSCRIBE_TASK_TRANSLATE ? hp.translate_token_id : hp.transcribe_token_id;
    if (r.task_token < 0) return TRANSCRIBE_ERR_GGUF_LOAD;
  } else if (p.task == TRANSCRIBE_TASK_TRANSLATE) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (p.language != nullptr && *p.language != '\0') {
    if (r.detect) {
      // The two tables run in parallel, so the loop stops at the shorter one and never pairs a
      // code with an id that doesn't exist.
      for (size_t i = 0; i < m.language_codes.size() && i < m.language_token_ids.size(); ++i) {
        if (m.language_codes[i] == p.language) r.language_token = m.language_token_ids[i];
      }
      if (r.language_token < 0) {
        transcribe_log(TRANSCRIBE_LOG_ERROR,
                       "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                       p.language);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      r.language = p.language;
    } else if (std::strcmp(p.language, "en") != 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                     p.language);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }

  // The extension, <|startofprev|>.
  transcribe_whisper_run_ext& ext = r.ext;
  // Defaults first, then the caller's struct over them, so the code below reads one filled-in
  // extension either way. The copy is shallow: its prompt pointers still refer to the caller's
  // memory, which must stay valid while they are read.
  transcribe_whisper_run_ext_init(&ext);
  if (p.ext != nullptr) {
    if ((st = transcribe_ext_check(p.ext, TRANSCRIBE_WHISPER_RUN_EXT_TYPE, sizeof ext)) != TRANSCRIBE_OK) return st;
    std::memcpy(&ext, p.ext, sizeof ext);
  }
  if (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int32_t startofprev = m.startofprev_id;
  const bool wants_prompt = (ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) || has_text(ext.initial_prompt);
  // Earlier text can only be introduced by <|startofprev|>. Without that token, asking for a
  // prompt or for conditioning is an error rather than being ignored.
  if (startofprev < 0 && (wants_prompt || ext.condition_on_prev_tokens)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                   "unavailable");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // A limit below 1 means the default, half the decoder context less one: 448 / 2 - 1 = 223. The
  // one spared leaves a place for <|startofprev|>.
  r.budget = ext.max_prev_context_tokens >= 1 ? ext.max_prev_context_tokens : n_text_ctx / 2 - 1;

  // Initial prompt, prefix and the windows' contexts.
  std::vector<int32_t> initial;
  // Ready-made tokens take precedence; the text prompt is looked at only when there are none.
  if (ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) {
    // `startofprev` can't be negative here, since the check above has already returned for a
    // prompt on a model without it.
    if (ext.prompt_tokens[0] == startofprev) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                     "prepends it. See transcribe_whisper_run_ext docs.",
                     startofprev);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    initial.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
  } else if (has_text(ext.initial_prompt)) {
    const std::string spaced = " " + std::string(trim_prompt_space(ext.initial_prompt));
    // A size of 1 is just the added space, so a blank prompt counts as none and `initial` stays
    // empty.
    if (spaced.size() > 1) {
      // Looks for special tokens spelled out in the text, so that the error can name the piece.
      // The search resumes just after each "<|", not after its "|>": in "<|a<|endoftext|>" the
      // first candidate is the entire string, and only the second finds the real token. Pieces
      // that aren't special tokens pass as ordinary text.
      for (size_t open = spaced.find("<|"); open != std::string::npos; open = spaced.find("<|", open + 2)) {
        const size_t close = spaced.find("|>", open + 2);
        if (close == std::string::npos) break;
        const std::string piece = spaced.substr(open, close + 2 - open);
        const int32_t id = m.vocab.piece_to_id(piece);
        if (id >= m.eot_id) {
          transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                         piece.c_str(), id);
          return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
      }
      if (m.vocab.encode(spaced, initial) != TRANSCRIBE_OK) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
      // Tests the encoder's actual output too, as the text scan above only knows pieces in
      // "<|...|>" form.
      for (int32_t id : initial) {
        if (id < 0 || id >= m.eot_id) {
          transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
          return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
      }
    }
  }
  if (has_prefix && (st = encode_prefix(m, p.prefix, &r.prefix)) != TRANSCRIBE_OK) return st;
  // The context for every window after the first gets the full budget, because the prefix is not
  // in those prompts.
  if ((st = build_prev_context(m, p, initial, r.budget, &r.later_context)) != TRANSCRIBE_OK) return st;
  // In the first window the prefix shares the prompt, so its length comes off the context's
  // budget: 223 with a 10-token prefix leaves 213. Without a prefix both contexts are the same and
  // needn't be built twice.
  if (r.prefix.empty()) {
    r.first_context = r.later_context;
  } else if ((st = build_prev_context(m, p, initial, r.budget - static_cast<int32_t>(r.prefix.size()),
                                      &r.first_context)) != TRANSCRIBE_OK) {
    return st;
  }
  // In this mode the context becomes the oldest history group, so later windows can see it as
  // earlier text. With ALL_SEGMENTS it is handed over separately for each window, and adding it
  // here too would repeat it.
  if (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_FIRST_WINDOW && !r.first_context.empty()) {
    r.history.push_back(r.first_context);
  }
  // An infinite, NaN or negative value means no limit and becomes -1. Otherwise it is rounded down
  // to whole timestamp steps, so the limit never exceeds the time asked for.
  const float max_ts = ext.max_initial_timestamp;
  // The two timing pointers lead into the session's counters, so the settings must not outlive the
  // session. run() resets those counters before calling here, and by assignment, which keeps the
  // addresses valid.
  r.settings = WindowSettings{.temperatures = temperature_list(ext.temperature, ext.temperature_inc),
                              .compression_ratio_thold = ext.compression_ratio_thold,
                              .logprob_thold = ext.logprob_thold,
                              .no_speech_thold = ext.no_speech_thold,
                              .timestamps = r.segments_wanted,
                              .max_initial_index = std::isfinite(max_ts) && max_ts >= 0.0f
                                                       ? static_cast<int32_t>(std::floor(max_ts / kTimestampStepSeconds))
                                                       : -1,
                              .first_token_cpu = &s->perf.prompt_cpu,
                              .later_token_cpu = &s->perf.step_cpu};
  return TRANSCRIBE_OK;
}

// Collects one window's prompt inputs. The result only points at the contexts, history and prefix
// inside `r`, so `r` has to outlive it. The language token is a separate argument because
// detection may settle it after the setup is built.
WindowPromptInput window_prompt_input(const RunSetup& r, const WhisperModel& m, bool first_window, bool conditioned,
                                      int32_t language_token) {
  const WhisperHParams& hp = m.hparams;
  return WindowPromptInput{.conditioned = conditioned,
                           .first_window = first_window,
                           .all_segments = r.ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS,
                           .context = first_window ? &r.first_context : &r.later_context,
                           .history = &r.history,
                           .budget = r.budget,
                           .startofprev = m.startofprev_id,
                           .sot = hp.decoder_start_token_id,
                           .language = r.detect ? language_token : -1,
                           .task = r.task_token,
                           .timestamps = r.segments_wanted,
                           .no_timestamps = hp.no_timestamps_token_id,
                           .first_timestamp = hp.no_timestamps_token_id + 1,
                           .prefix = &r.prefix};
}

// Transcribes the samples. Only success and an abort go through finish_run; other failures return
// at once, without setting the session's text or its result flag.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<WhisperSession*>(session);
  const auto& m = static_cast<const WhisperModel&>(*session->model);
  const WhisperHParams& hp = m.hparams;
  const int64_t start_us = now_us();
  s->chunk_traces.clear();
  s->perf = WhisperPerf{};
  if (!m.mel) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t window_frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : kDefaultWindowFrames;
  const int32_t n_mels = hp.num_mel_bins;

  // 1–3. The log-mel, a short utterance padded to one whole window.
  int32_t total_frames = 0;
  transcribe_status st = utterance_mel(m, samples, n_samples, s->n_threads, &s->mel, &total_frames);
  if (st != TRANSCRIBE_OK) return st;
  s->mel_us = now_us() - start_us;

  // 4–13. Timestamps, task, language, the extension, prompts and contexts.
  RunSetup setup;
  if ((st = prepare_run(s, m, *params, &setup)) != TRANSCRIBE_OK) return st;
  if (!setup.language.empty()) s->language = setup.language;
  const transcribe_whisper_run_ext& ext = setup.ext;
  uint32_t seed = ext.seed;
  // Seed 0 asks for a fresh random seed. Any other value makes the sampling repeatable, as one
  // generator serves all windows in turn.
  if (seed == 0) seed = std::random_device("/dev/urandom")();
  std::mt19937 rng(seed);
  RunState r;
  r.segments_wanted = setup.segments_wanted;
  r.all_tokens = setup.prefix;
  int32_t language_token = setup.language_token;
  const bool detect = setup.detect;
  const WindowSettings& settings = setup.settings;
  bool conditioned = ext.condition_on_prev_tokens;
  const TimestampRange ts{.first = hp.no_timestamps_token_id + 1, .n_vocab = hp.vocab_size};
  const int32_t n_text_ctx = hp.max_target_positions;
  // Polled at the start of each window and also handed to decode_window, so a long window can be
  // stopped midway.
  const std::function<bool()> abort = [s] {
    return s->abort_callback != nullptr && s->abort_callback(s->abort_user_data);
  };
  // An aborted run still publishes its completed windows. The window being decoded adds nothing,
  // as its tokens are appended only after decoding succeeds.
  auto aborted = [&] {
    s->aborted = true;
    finish_run(s, m, r);
    return TRANSCRIBE_ERR_ABORTED;
  };

  // The windows.
  std::vector<float> window(static_cast<size_t>(window_frames) * n_mels);
  // `seek` counts mel frames and moves by a varying amount at the end of each pass; `index` counts
  // windows and serves to single out the first.
  for (int32_t seek = 0, index = 0; seek < total_frames; ++index) {
    if (abort()) return aborted();
    ++s->perf.chunks;
    const int32_t frames = std::min(window_frames, total_frames - seek);
    // The buffer is shared by all windows, so it is cleared before a shorter last one is copied
    // in. With 3000-frame windows, 3500 frames and `seek` at 3000, 500 rows are copied and 2500
    // stay zero rather than keeping old audio.
    std::fill(window.begin(), window.end(), 0.0f);
    std::copy(s->mel.begin() + static_cast<std::ptrdiff_t>(seek) * n_mels,
              s->mel.begin() + static_cast<std::ptrdiff_t>(seek + frames) * n_mels, window.begin());
    const int64_t enc_start_us = now_us();
    int32_t T = 0;
    if ((st = run_encoder(s, &m, window.data(), n_mels, window_frames, index == 0, &T)) != TRANSCRIBE_OK) return st;
    if (index == 0) {
      // Covers the first window's encoding only. The decode clock starts right after it, so the
      // reported decode time includes the encoding of all later windows.
      s->encode_us = now_us() - enc_start_us;
      r.decode_start_us = now_us();
      // Detection runs once, on the first window, and only when the caller named no language; its
      // result then holds for the rest of the run.
      if (detect && language_token < 0 && !m.language_token_ids.empty()) {
        if ((st = detect_language(s, m, T, &language_token)) != TRANSCRIBE_OK) return st;
      }
      if (detect && language_token < 0) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: could not resolve a decoder language token");
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
    }
    const WindowPromptInput in = window_prompt_input(setup, m, index == 0, conditioned, language_token);
    std::vector<int32_t> prompt;
    int32_t sot_index = 0;
    if ((st = build_window_prompt(in, n_text_ctx, &prompt, &sot_index)) != TRANSCRIBE_OK) return st;
    // Comes after language detection, which builds its own graph in the same compute context, and
    // before the decoder that reads these caches.
    if ((st = prepare_window_caches(s, m, T)) != TRANSCRIBE_OK) return st;

    GraphWindowDecoder decoder(s, m, T, s->force_step_graph || reusable_step_graph(m), index == 0);
    WindowResult w;
    st = decode_window(decoder, hp, m.eot_id, prompt, sot_index, settings, rng, abort, &w);
    if (st == TRANSCRIBE_ERR_ABORTED) return aborted();
    if (st != TRANSCRIBE_OK) return st;
    // A window judged silent contributes no tokens, yet it still gets a trace below.
    if (w.no_speech) w.sampled.clear(), w.text.clear();

    transcribe_whisper_chunk_trace trace;
    transcribe_whisper_chunk_trace_init(&trace);
    // A mel frame is 10 ms: `seek` 3000 with 500 frames gives a trace from 30000 to 35000 ms.
    trace.t0_ms = int64_t{seek} * 10;
    trace.t1_ms = int64_t{seek + frames} * 10;
    trace.temperature = w.temperature;
    trace.compression_ratio = w.compression_ratio;
    trace.avg_logprob = w.avg_logprob;
    trace.no_speech_prob = w.no_speech_prob;
    trace.no_speech = w.no_speech;
    trace.fallback_index = w.fallback_index;
    s->chunk_traces.push_back(trace);
    // Text sampled at a high temperature is less reliable, and conditioning on it could carry its
    // errors forward. A window accepted at 0.4 lets the next one use the history, one at 0.6
    // doesn't. It is decided afresh each time, so conditioning can come back.
    conditioned = ext.condition_on_prev_tokens && w.temperature < 0.5f;

    WindowSplit split = split_segments(w.sampled, m.vocab, int64_t{seek} * 10, frames, r.segments_wanted, ts);
    for (SegmentResult& seg : split.segments) s->segments.push_back(std::move(seg));
    // Groups are stored even while conditioning is off, so the history is complete when a later
    // window uses it again.
    if (!w.no_speech) {
      for (auto& group : split.groups) setup.history.push_back(std::move(group));
    }
    r.text_tokens.insert(r.text_tokens.end(), w.text.begin(), w.text.end());
    r.all_tokens.insert(r.all_tokens.end(), w.sampled.begin(), w.sampled.end());
    // Moves to where the split says the next window should begin, so speech cut off at the edge is
    // decoded again whole. A silent window or an advance below 1 skips all its frames instead.
    // `frames` is at least 1 inside the loop, so `seek` always grows and the loop ends.
    seek += split.advance >= 1 && !w.no_speech ? split.advance : frames;
  }
  finish_run(s, m, r);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
