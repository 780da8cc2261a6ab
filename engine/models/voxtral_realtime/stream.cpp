// The voxtral_realtime native stream: every feed that brings enough new audio computes the mel
// of the new samples only (with four frames of left context), runs the stem and the encoder on
// the new frames, and decodes one position per new audio token; the text trails the audio by the
// stream's delay. Finalize pads the stream with silence as the offline run pads a clip and
// decodes to its end. Tokens are never revised; the core commits the text's stable prefix.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/decode_loop.h"
#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/voxtral_realtime/decoder.h"
#include "engine/models/voxtral_realtime/encoder.h"
#include "engine/models/voxtral_realtime/graph_steps.h"
#include "engine/models/voxtral_realtime/model.h"
#include "engine/models/voxtral_realtime/names.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_ext.h"

namespace transcribe::voxtral_realtime {
namespace {

// Used when the caller gives no record or leaves the interval at -1. At 16,000 samples a second it
// makes a feed wait for 16,000 new samples before it does any work.
constexpr int32_t kDefaultIntervalMs = 1000;
// Frames computed again to the left of the first new one, so that a frame at the edge of a call
// sees the real audio before it and not the start of a buffer. They are skipped before the
// encoder, which has already had them.
constexpr int32_t kMelContextFrames = 4;
// Compared with the frame count since the start of the timeline, not with the new frames of one
// call, so it holds back only the first moments of a stream.
constexpr int32_t kMinUsableFrames = 5;

const Model* model_of(const transcribe_session* s) { return static_cast<const Model*>(s->model); }

// Each entry point that goes on to use the model calls this before the casts, which check nothing
// themselves.
bool has_backends(const transcribe_session* s) {
  return s != nullptr && s->model != nullptr && s->model->backend != nullptr;
}

// The record's checks; *delay and *interval (when given) get its values, -1 where it leaves the
// model's own.
transcribe_status check_ext(const transcribe_stream_params* params, int32_t* delay, int32_t* interval) {
  const void* ext = params != nullptr ? params->ext : nullptr;
  // Type and size are checked before any field is read, since the copy below takes sizeof record
  // bytes from the caller's pointer.
  if (transcribe_status st =
          transcribe_ext_check(ext, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TYPE,
                               sizeof(transcribe_voxtral_realtime_stream_ext));
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Set before the null test, so a caller with no record still gets -1 in both and falls back to
  // the defaults.
  if (delay != nullptr) *delay = -1;
  if (interval != nullptr) *interval = -1;
  if (ext == nullptr) return TRANSCRIBE_OK;
  transcribe_voxtral_realtime_stream_ext record;
  // Copying into a local means the caller's pointer need not be aligned for the record's type.
  std::memcpy(&record, ext, sizeof record);
  const int32_t d = record.num_delay_tokens;
  if (!(d == -1 || d == kOfflineDelay || (d >= 1 && d <= 15))) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Zero is accepted and means no waiting: stream_feed then finds every feed due, however short.
  if (record.min_decode_interval_ms < -1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (delay != nullptr) *delay = d;
  if (interval != nullptr) *interval = record.min_decode_interval_ms;
  return TRANSCRIBE_OK;
}

// Samples since the stream began. pending_samples[0] is sample number dropped_samples of the
// stream, so with 16,000 dropped and 4,000 pending the total is 20,000. Trimming must move both
// together to keep the sum unchanged.
int64_t received_samples(const Session* s) {
  return s->dropped_samples + static_cast<int64_t>(s->pending_samples.size());
}

// Multiplies before dividing to keep the part below a second: 24,000 samples at 16,000 Hz give
// 1500 ms. The max keeps a zero rate from dividing by zero.
int64_t samples_to_ms(int64_t samples, const Hparams& hp) { return samples * 1000 / std::max(hp.sample_rate, 1); }

// Replaces the whole result with one segment from 0 to end_ms. An empty text still counts as a
// result.
void set_stream_result(Session* s, const std::string& text, int64_t end_ms) {
  s->text = text;
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
  SegmentResult seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = end_ms;
  s->segments = {seg};
}

// The stream's prompt over its first P audio tokens.
transcribe_status stream_prefill(Session* s, const Model& m, int32_t P, bool dumping) {
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  const int32_t E = m.hparams.dec_hidden_size;
  ggml_backend_buffer_clear(s->kv.buffer.get(), 0);
  s->kv.n_past = s->kv.n_cached = 0;
  if (transcribe_status st = new_context(s, kContext64); st != TRANSCRIBE_OK) return st;
  const speech_lm::Prefill g =
      build_decoder_prefill_graph(s->compute_ctx.get(), m, s->kv, s->ada_scale, P, s->decoder_flash, false);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // One begin token followed by streaming pads, one text token for each audio token. With P = 5
  // the ids are bos, pad, pad, pad, pad at positions 0 to 4.
  std::vector<int32_t> prompt(static_cast<size_t>(P), m.streaming_pad_id), positions(static_cast<size_t>(P));
  prompt[0] = m.bos_id;
  for (int32_t i = 0; i < P; ++i) positions[static_cast<size_t>(i)] = i;
  const std::vector<ggml_fp16_t> mask = speech_lm::causal_mask(P);
  transcribe_status st = run_stream_graph(
      s, g.graph,
      [&] {
        ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, s->audio_embeddings.data(), 0,
                                static_cast<size_t>(P) * E * sizeof(float));
        set_prefill_keep(g);
        ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      },
      nullptr);
  if (st != TRANSCRIBE_OK) return st;
  // Positions 0 to P - 1 are now in the cache, so the next one to decode is P.
  s->kv.n_past = s->kv.n_cached = P;
  std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
  if (dumping) s->stream_logits_first = logits;
  // The search covers the whole tensor, so the index is a token id only as long as the graph
  // returns the logits of a single position.
  const int32_t token = argmax_first(logits.data(), logits.size());
  // The stream goes on past a first end token (the offline run would stop there).
  s->generated_tokens.push_back(token);
  s->last_token = token;
  s->decode_position = P;
  s->prefilled = true;
  return TRANSCRIBE_OK;
}

// One step per audio token that exists, up to `limit`, over the circular decoder cache with the
// sliding-window mask.
transcribe_status stream_steps(Session* s, const Model& m, bool final, int32_t P, bool dumping) {
  const DecodeLoop decode_loop;
  const Hparams& hp = m.hparams;
  const int32_t E = hp.dec_hidden_size;
  const int32_t n_kv = s->kv.capacity;
  if (transcribe_status st = new_context(s, kContext64); st != TRANSCRIBE_OK) return st;
  const speech_lm::Step g =
      build_decoder_step_graph(s->compute_ctx.get(), m, s->kv, s->ada_scale, n_kv, s->decoder_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Allocation comes before the loop because ggml_backend_tensor_set can only write to a tensor
  // that has storage.
  if (transcribe_status st =
          allocate(s, g.graph, "voxtral_realtime: stream step graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  set_session_threads(s);
  const int32_t W = hp.dec_sliding_window, cap = hp.dec_max_position_embeddings;
  // On the final call the bound is also the token count worked out from the padded timeline. A
  // negative final_token_limit means none has been set.
  const int32_t limit = final && s->final_token_limit >= 0 ? std::min(s->final_token_limit, s->audio_tokens_available)
                                                           : s->audio_tokens_available;
  // The mask is added to the attention scores: 0 leaves a slot visible, minus infinity removes it.
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), closed);
  while (!s->stream_ended) {
    const int32_t p = s->decode_position;
    // Position p needs audio row p, so the loop stops when audio runs out and a later call resumes
    // from the same decode_position.
    if (p >= std::min(cap, limit)) break;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // The open slots move with p, so the mask is rebuilt from closed each time; otherwise slots
    // that have left the window would stay visible.
    std::fill(mask.begin(), mask.end(), closed);
    // Opens the last W positions, each at its slot modulo the cache size. With n_kv = 6, W = 4 and
    // p = 7, positions 4 to 7 open slots 4, 5, 0 and 1, while slots 2 and 3 stay closed. A cache
    // smaller than W would put two positions of the window in one slot.
    for (int32_t q = std::max(p - W + 1, 0); q <= p; ++q) mask[static_cast<size_t>(q % n_kv)] = open;
    // This step overwrites what position p - n_kv left in the slot, which is already outside the
    // window when the cache holds at least W positions.
    const int64_t slot = p % n_kv;
    // audio_embeddings starts at token first_embedding_index, not at 0. With p = 40 and a first
    // index of 38, the data begins at row 2.
    const size_t row = static_cast<size_t>(p - s->first_embedding_index) * E;
    ggml_backend_tensor_set(g.input_ids, &s->last_token, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, s->audio_embeddings.data() + row, 0, static_cast<size_t>(E) * sizeof(float));
    // The model gets the absolute position; only the cache index wraps round.
    ggml_backend_tensor_set(g.positions, &p, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (transcribe_status st = compute(s, g.graph, "voxtral_realtime: stream step compute failed", nullptr, true);
        st != TRANSCRIBE_OK) {
      return st;
    }
    // The eighth step after the prefill. Counting the prefill's token as number 0, these are the
    // logits of token 8.
    if (dumping && p == P + 7) {
      s->stream_logits_gen8.resize(static_cast<size_t>(ggml_nelements(g.logits)));
      ggml_backend_tensor_get(g.logits, s->stream_logits_gen8.data(), 0, ggml_nbytes(g.logits));
    }
    int32_t token = 0;
    ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
    s->last_token = token;
    s->decode_position = p + 1;
    // An end token is not added to the text, but it does close the stream: later calls skip the
    // decoder altogether.
    if (token == m.eos_id) {
      s->stream_ended = true;
    } else {
      s->generated_tokens.push_back(token);
    }
  }
  // Past the cap, later feeds still enter this function and break at once. The truncated flag
  // keeps them from logging the warning again.
  if (cap < limit && !s->stream_ended && s->decode_position >= cap && !s->truncated) {
    s->truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript "
                   "may be incomplete.",
                   cap);
  }
  return TRANSCRIBE_OK;
}

void log_stream_timing(const Session* s, const Hparams& hp) {
  const double mel = s->stream_mel_us / 1000.0, conv = s->stream_stem_us / 1000.0;
  const double enc = s->stream_encoder_us / 1000.0, dec = s->stream_decoder_us / 1000.0;
  const double compute_ms = s->stream_encoder_compute_us / 1000.0;
  // The encoder's compute time is already inside enc, so it is left out of the sum; the log shows
  // the difference as overhead.
  const double sum = mel + conv + enc + dec;
  auto share = [&](double v) { return sum > 0 ? 100.0 * v / sum : 0.0; };
  transcribe_log(TRANSCRIBE_LOG_DEBUG,
                 "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
                 "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
                 mel, share(mel), conv, share(conv), enc, share(enc), compute_ms, enc - compute_ms, dec, share(dec),
                 sum);
  const size_t rows = s->audio_embeddings.size() / static_cast<size_t>(std::max(hp.dec_hidden_size, 1));
  transcribe_log(TRANSCRIBE_LOG_DEBUG,
                 "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
                 s->pending_samples.size(),
                 static_cast<double>(s->pending_samples.size()) / std::max(hp.sample_rate, 1), rows,
                 s->audio_tokens_available);
}

}  // namespace

// One pass from samples to text, shared by stream_feed and stream_finalize. Positions are counted
// on a timeline that begins with lead samples of silence, so stream sample n sits at lead + n.
// Progress is kept in mel_frames_consumed, audio_tokens_available and decode_position, and each
// stage takes only what the one before has newly made.
transcribe_status stream_process(Session* s, const Model& m, bool final, bool* changed) {
  if (changed != nullptr) *changed = false;
  const bool dumping = dump_enabled();
  const std::string text_before = s->text;
  if (!m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // A final call goes on without any samples, because the padding alone gives it a timeline to
  // decode.
  if (!final && s->pending_samples.empty()) return TRANSCRIBE_OK;
  const Hparams& hp = m.hparams;
  const int32_t M = hp.enc_num_mel_bins, ds = hp.downsample_factor, hop = hp.hop_length;
  const int64_t e = samples_per_token(hp);
  const int64_t lead = static_cast<int64_t>(m.left_pad_tokens) * e;
  const int32_t delay = s->stream_delay_tokens;
  // Audio tokens the prompt covers: the left padding, the delay and one more. With 4 padding
  // tokens and a delay of 2, the prefill waits for 7.
  const int32_t P = m.left_pad_tokens + delay + 1;

  // The window of the timeline this call reads: from four frames before the first frame not yet
  // consumed to the audio's end (padded with silence when final).
  const int64_t received = received_samples(s);
  // When final, the audio is rounded up to whole tokens before the padding is added. With e =
  // 1280, 3,000 samples count as 3 tokens; with 4 of left padding and a delay of 2 the end is at 3
  // + 4 + 2 + 11 = 20 tokens, or 25,600 samples.
  const int64_t end = final ? e * ((received + e - 1) / e + m.left_pad_tokens + delay + 11) : received + lead;
  // With 100 frames consumed the window starts at frame 96, and at a hop of 160 that is timeline
  // sample 15,360. At the start of a stream there are fewer than four earlier frames, and a0 stays
  // at 0.
  const int64_t a0 = std::max(s->encoder.mel_frames_consumed - kMelContextFrames, 0);
  const int64_t start = static_cast<int64_t>(hop) * a0;
  if (end <= start) return TRANSCRIBE_OK;
  // The zero fill is itself the silence: the loop below copies only the part of the window that
  // overlaps real audio.
  std::vector<float> window(static_cast<size_t>(end - start), 0.0f);
  const int64_t from = std::max(start, lead + s->dropped_samples), to = std::min(end, lead + received);
  for (int64_t t = from; t < to; ++t) {
    window[static_cast<size_t>(t - start)] = s->pending_samples[static_cast<size_t>(t - lead - s->dropped_samples)];
  }
  // What lies before the window is never read again.
  const int64_t drop_to = std::min(start - lead, received);
  if (drop_to > s->dropped_samples) {
    const int64_t n = drop_to - s->dropped_samples;
    s->pending_samples.erase(s->pending_samples.begin(), s->pending_samples.begin() + static_cast<ptrdiff_t>(n));
    s->dropped_samples += n;
  }

  const int64_t t_mel = now_us();
  int32_t n_mels = 0, frames = 0;
  if (transcribe_status st = m.mel->compute(window.data(), window.size(), s->mel_buf, n_mels, frames, s->n_threads, 0);
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (n_mels != M) return TRANSCRIBE_ERR_GGUF_LOAD;
  s->stream_mel_us += now_us() - t_mel;

  int64_t usable = 0;
  if (final) {
    usable = a0 + frames;
    // The timeline is complete now, so its frame count fixes how far stream_steps may go.
    s->final_token_limit = audio_tokens(static_cast<int32_t>(usable), ds);
  } else {
    // Counts the frames i for which i * hop + win_length still lies within the audio. Frames
    // nearer the edge would change once more samples arrive, so they wait. With end = 16,000, a
    // window of 400 and a hop of 160, that is 97 + 1 = 98 frames. The floor of -1 keeps the count
    // from going negative.
    const int64_t whole = std::max<int64_t>((end - hp.win_length) / hop, -1) + 1;
    usable = std::min<int64_t>(a0 + frames, whole);
  }
  if (usable < kMinUsableFrames) return TRANSCRIBE_OK;

  const int32_t consumed = s->encoder.mel_frames_consumed;
  // Only whole groups of 2 * ds frames go to the encoder. With ds = 4, nothing consumed and 98
  // usable frames, u is 96 and the last 2 are computed again by the next call.
  const int32_t u = static_cast<int32_t>(2 * ds * ((usable - consumed) / (2 * ds)));
  if (u >= 1) {
    EncodeTimes times;
    // consumed - a0 is the number of context frames to skip at the front of mel_buf: 0 on the
    // first call, 4 once at least four frames have been consumed.
    const transcribe_status st =
        encode_new_frames(s, m, &s->encoder, s->mel_buf, frames, static_cast<int32_t>(consumed - a0), u,
                          &s->audio_embeddings, &s->audio_tokens_available, &times);
    s->stream_stem_us += times.stem_us;
    s->stream_encoder_us += times.encoder_wall_us;
    s->stream_encoder_compute_us += times.encoder_compute_us;
    // Checked after the times are added, so a failed encode still shows in the totals.
    if (st != TRANSCRIBE_OK) return st;
  }

  const int64_t t_dec = now_us();
  // Runs once per stream. It leaves decode_position at P, so the step block below can continue in
  // the same call with the audio tokens beyond the prompt.
  if (!s->prefilled && s->audio_tokens_available >= P) {
    if (transcribe_status st = stream_prefill(s, m, P, dumping); st != TRANSCRIBE_OK) return st;
  }
  if (s->prefilled && !s->stream_ended && s->decode_position < s->audio_tokens_available) {
    const transcribe_status st = stream_steps(s, m, final, P, dumping);
    s->stream_decoder_us += now_us() - t_dec;
    if (st != TRANSCRIBE_OK) return st;
  } else {
    s->stream_decoder_us += now_us() - t_dec;
  }
  // Rows before the next position are never read again; after the end token none is, and a
  // stream that ended early would otherwise keep every later audio token.
  const int32_t keep_from = s->stream_ended ? s->audio_tokens_available : s->decode_position;
  // Dumping keeps every row, because the final call writes all the projected audio from the first
  // token on.
  if (!dumping && keep_from > s->first_embedding_index) {
    const size_t rows = static_cast<size_t>(keep_from - s->first_embedding_index);
    const size_t E = static_cast<size_t>(hp.dec_hidden_size);
    s->audio_embeddings.erase(s->audio_embeddings.begin(),
                              s->audio_embeddings.begin() + static_cast<ptrdiff_t>(std::min(rows * E, s->audio_embeddings.size())));
    // Must advance by the rows just erased, or stream_steps would read the embedding of another
    // position.
    s->first_embedding_index = keep_from;
  }
  if (final) {
    if (env_flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) log_stream_timing(s, hp);
    if (dumping) {
      const int64_t E = hp.dec_hidden_size;
      const int64_t rows = static_cast<int64_t>(s->audio_embeddings.size()) / std::max<int64_t>(E, 1);
      const int64_t shape[2] = {E, rows};
      dump_host_f32(names::kProjOut, s->audio_embeddings.data(), rows * E, shape, 2, "proj");
      const int64_t v_shape[1] = {hp.dec_vocab_size};
      if (!s->stream_logits_first.empty()) {
        dump_host_f32(names::kStreamLogits, s->stream_logits_first.data(), hp.dec_vocab_size, v_shape, 1, "stream");
      }
      if (!s->stream_logits_gen8.empty()) {
        dump_host_f32(names::kStreamLogitsGen8, s->stream_logits_gen8.data(), hp.dec_vocab_size, v_shape, 1, "stream");
      }
    }
  }
  // The text is decoded afresh from all tokens so far, and its end time covers the real audio
  // received, without the padding.
  set_stream_result(s, decode_text(m, s->generated_tokens), samples_to_ms(received, hp));
  // A final call reports a change even if the text is the same.
  if (changed != nullptr) *changed = final || s->text != text_before;
  return TRANSCRIBE_OK;
}

transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params*,
                                  const transcribe_stream_params* params) {
  if (!has_backends(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return check_ext(params, nullptr, nullptr);
}

// Puts every counter and buffer of the previous stream back to its start, then prepares the
// caches. It does not rely on stream_reset having been called.
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params*,
                               const transcribe_stream_params* params) {
  if (!has_backends(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = static_cast<Session*>(session);
  const Model& m = *model_of(session);
  const Hparams& hp = m.hparams;
  int32_t delay = -1, interval = -1;
  if (transcribe_status st = check_ext(params, &delay, &interval); st != TRANSCRIBE_OK) return st;
  // The test is for a non-negative value because check_ext uses -1 for "not given".
  s->stream_delay_tokens = delay >= 0 ? delay : hp.default_num_delay_tokens;
  s->decode_interval_ms = interval >= 0 ? interval : kDefaultIntervalMs;

  s->pending_samples.clear();
  s->samples_at_last_decode = 0;
  s->dropped_samples = 0;
  s->first_embedding_index = 0;
  s->stream_mel_us = s->stream_stem_us = s->stream_encoder_us = s->stream_encoder_compute_us = 0;
  s->stream_decoder_us = 0;
  s->stream_decodes = 0;
  s->audio_embeddings.clear();
  s->audio_tokens_available = 0;
  s->prefilled = false;
  s->decode_position = 0;
  s->last_token = 0;
  s->stream_ended = false;
  s->generated_tokens.clear();
  s->final_token_limit = -1;
  s->stream_logits_first.clear();
  s->stream_logits_gen8.clear();
  if (transcribe_status st = reset_encoder_state(
          m, &s->encoder, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Positions go round the cache modulo its size: it must hold the decoder's window.
  const speech_lm::KvShape shape{.head_dim = hp.dec_head_dim,
                                 .n_kv_heads = hp.dec_n_kv_heads,
                                 .n_layers = hp.dec_n_layers,
                                 .element_type = cache_type_for(s->kv_type)};
  // The contents are not cleared here; stream_prefill does that just before it writes the first
  // positions.
  if (!speech_lm::ensure_kv_cache(s->kv, m.backend, hp.dec_sliding_window, shape)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Depends on the delay, so it has to come after stream_delay_tokens is set.
  if (transcribe_status st = ensure_ada_scale(s, m, s->stream_delay_tokens); st != TRANSCRIBE_OK) return st;
  dump_init();
  return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                              transcribe_stream_update* update) {
  if (!has_backends(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = static_cast<Session*>(session);
  const Model& m = *model_of(session);
  const Hparams& hp = m.hparams;
  // Tested before the samples are taken, so an aborted feed adds nothing to the stream.
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  // A null or empty feed adds no audio but still goes through the check below and fills in the
  // update.
  if (samples != nullptr && n_samples > 0) s->pending_samples.insert(s->pending_samples.end(), samples, samples + n_samples);
  const int64_t rate = std::max(hp.sample_rate, 1);
  // From everything received, dropped samples included: the trimmed buffer alone would make the
  // received time run backwards.
  s->input_received_us = received_samples(s) * 1000000 / rate;
  bool changed = false;
  // The interval in samples: 1000 ms at 16,000 Hz is 16,000.
  const int64_t due = rate * s->decode_interval_ms / 1000;
  if (static_cast<int64_t>(s->pending_samples.size()) - s->samples_at_last_decode >= due) {
    ++s->stream_decodes;
    if (transcribe_status st = stream_process(s, m, false, &changed); st != TRANSCRIBE_OK) return st;
    // Measured after stream_process has trimmed the buffer, since the test above compares buffer
    // lengths. If 2,000 samples are kept, the next pass is due at 18,000; the length before
    // trimming would delay it.
    s->samples_at_last_decode = static_cast<int64_t>(s->pending_samples.size());
  }
  if (update != nullptr) {
    update->result_changed = changed;
    // Revision and committed time are only read here; this function does not advance them.
    update->revision = s->revision;
    update->input_received_ms = s->input_received_us / 1000;
    update->audio_committed_ms = s->audio_committed_us / 1000;
    update->buffered_ms = 0;
  }
  return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  if (!has_backends(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = static_cast<Session*>(session);
  const Model& m = *model_of(session);
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  bool changed = false;
  if (transcribe_status st = stream_process(s, m, true, &changed); st != TRANSCRIBE_OK) return st;
  if (update != nullptr) {
    // All received audio counts as committed, since the padded decode has run to its end or to the
    // context cap.
    const int64_t ms = samples_to_ms(received_samples(s), m.hparams);
    update->result_changed = true;
    update->revision = s->revision;
    update->input_received_ms = ms;
    update->audio_committed_ms = ms;
    update->buffered_ms = 0;
  }
  return TRANSCRIBE_OK;
}

// Frees the encoder's cache and drops the stream's audio and tokens. The text, the segments and
// the decoder's cache are left alone, so the last result can still be read. A new stream must go
// through stream_begin, which sets the encoder up again.
void stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  auto* s = static_cast<Session*>(session);
  s->pending_samples.clear();
  s->samples_at_last_decode = 0;
  s->stream_delay_tokens = -1;
  s->encoder.cache.release();
  s->encoder.write_slot = s->encoder.slot_base = s->encoder.frames_total = 0;
  s->encoder.mel_frames_consumed = 0;
  s->encoder.conv0_cache.clear();
  s->encoder.conv1_cache.clear();
  s->dropped_samples = 0;
  s->first_embedding_index = 0;
  s->audio_embeddings.clear();
  s->generated_tokens.clear();
  s->audio_tokens_available = 0;
  s->prefilled = false;
  s->decode_position = 0;
  s->last_token = 0;
  s->stream_ended = false;
  s->final_token_limit = -1;
}

// The record is accepted for streams only; the same type in any other mode is refused.
bool supports_ext(const transcribe_model*, int32_t mode, uint32_t fourcc) {
  return mode == kExtForStream && fourcc == TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TYPE;
}

}  // namespace transcribe::voxtral_realtime
