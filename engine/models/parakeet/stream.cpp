// Streaming of parakeet models trained with chunked attention and right context
// ("chunked_limited_with_rc"): every step re-encodes a window of left context, one chunk and
// look-ahead, and decodes only the chunk's encoder frames with the stateful transducer.

#include <cmath>
#include <limits>
#include <string>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/records.h"
#include "engine/core/session_compute.h"
#include "engine/models/parakeet/cache_stream.h"
#include "engine/models/parakeet/encoder.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/parakeet_ext.h"

namespace transcribe::parakeet {
namespace {

// The stream's sample rate (the family's native rate).
constexpr int64_t kRate = 16000;
// Tensor metadata of one window's graph.
constexpr size_t kWindowCtxBytes = size_t{4} << 20;

// Only the context and the computation of a window log their failures.
constexpr ComputeSteps kWindowSteps{.new_context = "parakeet buffered: ggml_init for compute_ctx",
                                    .compute = "parakeet buffered: sched_graph_compute"};

// Polls the caller's callback and records a hit in `aborted`. Without a callback nothing is ever
// aborted. Callers turn true into TRANSCRIBE_ERR_ABORTED.
bool abort_requested(ParakeetSession* s) {
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->aborted = true;
    return true;
  }
  return false;
}

// Audio samples behind one encoder frame: a subsampling of 8 and a hop of 160 give 1280 samples,
// 80 ms at 16 kHz.
int32_t samples_per_frame(const ParakeetHParams& hp) { return hp.subsampling_factor * hp.hop_length; }

// An empty menu accepts no value, not even 0.
bool in_menu(const std::vector<int32_t>& menu, int32_t v) {
  for (int32_t x : menu) {
    if (x == v) return true;
  }
  return false;
}

// Leaves a trailing comma: "L=" with 70 and 35 gives "L=70,35,".
std::string menu_text(const char* label, const std::vector<int32_t>& menu) {
  std::string s = label;
  for (int32_t x : menu) s += std::to_string(x) + ",";
  return s;
}

// Does nothing when the caller passed no update. Times are kept in microseconds and cut down to
// whole milliseconds only here.
void fill_update(ParakeetSession* s, bool changed, int64_t buffered_us, transcribe_stream_update* update) {
  if (update == nullptr) return;
  transcribe_stream_update u{};
  u.struct_size = sizeof u;
  u.result_changed = changed;
  u.revision = s->revision;
  u.input_received_ms = s->input_received_us / 1000;
  u.audio_committed_ms = s->audio_committed_us / 1000;
  u.buffered_ms = buffered_us / 1000;
  write_output_record(update, u);
}

// A feed that decoded tokens: a new revision whose tokens may all be committed.
void publish_new_tokens(ParakeetSession* s, const ParakeetModel* m) {
  // Must come first, because the token hint below is the size of the rebuilt token list. Segments
  // and words stay uncommitted until stream_finalize, since later tokens can still extend them.
  rebuild_stream_result(s, m);
  s->commit_hints[0] = 0;
  s->commit_hints[1] = 0;
  s->commit_hints[2] = static_cast<int32_t>(s->tokens.size());
  s->revision += 1;
}

// One window: `fresh` samples of `pending` not yet taken into a window, `final` for the last
// window, `pad` samples of silence after the audio.
//
// A window is [left context | chunk | look-ahead] of the stream's samples. The chunk is what this
// window decodes; the look-ahead is encoded for context only and becomes (part of) the next
// window's chunk; the left context is the end of what earlier windows decoded.
transcribe_status buffered_process(ParakeetSession* s, const ParakeetModel* m, int64_t fresh, bool final, int64_t pad) {
  // Checked before any stream state is touched.
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  if (!m->mel.has_value()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const ParakeetHParams& hp = m->hparams;
  const int64_t frame_samples = samples_per_frame(hp);
  // Also protects the divisions by `frame_samples` further down.
  if (frame_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Samples not decoded yet: the previous window's look-ahead and the fresh ones.
  const int64_t undecoded = s->lookahead_samples + fresh;
  // One chunk is decoded (at the end: everything left, and the padding); the rest stays
  // look-ahead.
  const int64_t chunk = (final ? undecoded : s->buf_chunk) + pad;
  // Example in frames with left 20, chunk 10, right 5: the first window gets 15 fresh, decodes 10
  // and leaves 5. The next gets 10 fresh, has 15 undecoded again, and once more leaves 5.
  const int64_t lookahead = final ? 0 : undecoded - s->buf_chunk;
  // The left context is the previous window's left context and chunk, cut from the front so
  // the window holds at most left + chunk + right samples (before the padding).
  const int64_t cut = std::max<int64_t>(
      0, s->window_left + s->window_chunk + undecoded - s->buf_chunk - s->buf_left - s->buf_right);
  // With the same sizes the left context grows 0, 10, 20 over the first three windows. In the
  // fourth, cut is 20 + 10 + 15 - 35 = 10, so it stays at 20 from then on.
  const int64_t left = s->window_left + s->window_chunk - cut;
  // Stored for the next window, and only now, because `cut` and `left` were computed from the
  // previous window's values.
  s->lookahead_samples = lookahead;
  s->window_chunk = chunk;
  s->window_left = left;
  // The window ends at the fresh samples' end (plus the padding).
  const int64_t window_len = undecoded + pad + left;
  // Index into `pending`, which keeps the whole stream. In the fourth window of the example this
  // is 35 + 10 - 35 = 10, the first sample not cut away.
  const int64_t window_start = s->windowed_samples + fresh + pad - window_len;
  // Starts as silence; positions past the end of `pending`, which is where the padding lies, are
  // skipped by the copy and stay zero.
  std::vector<float> window(static_cast<size_t>(window_len), 0.0f);
  for (int64_t i = 0; i < window_len; ++i) {
    const int64_t src = window_start + i;
    if (src >= 0 && src < static_cast<int64_t>(s->pending.size())) {
      window[static_cast<size_t>(i)] = s->pending[static_cast<size_t>(src)];
    }
  }

  char scope[48];
  std::snprintf(scope, sizeof scope, "stream.chunk.%d.", s->window_counter);
  dump_push_scope(scope);
  // Pops the dump scope on every way out, including the many early error returns below.
  struct PopScope {
    ~PopScope() { dump_pop_scope(); }
  } pop;
  if (dump_enabled()) {
    const int64_t shape[1] = {window_len};
    dump_host_f32("audio_in", window.data(), window_len, shape, 1, "buffered_streaming.audio_in");
  }

  int64_t t0 = now_us();
  int32_t n_mels = 0, n_frames = 0;
  transcribe_status st = m->mel->compute(window.data(), window.size(), s->mel, n_mels, n_frames, 0, 0);
  s->mel_us += now_us() - t0;
  if (st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)",
                   transcribe_status_string(st));
    return st;
  }
  if ((st = new_compute_context(s, kWindowCtxBytes, kWindowSteps)) != TRANSCRIBE_OK) return st;
  // `valid` counts the whole encoder frames of audio in the window; both masks below use it to
  // shut out anything the encoder adds beyond them.
  const ChunkConfig cfg{.left = s->buf_left_frames,
                        .chunk = s->buf_chunk_frames,
                        .right = s->buf_right_frames,
                        .valid = static_cast<int32_t>(window_len / frame_samples)};
  EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, hp,
                                        {.n_mel_frames = n_frames,
                                         .flash_kv_type = encoder_kv_type(s->kv_type),
                                         .device_name = m->backend_name.c_str(),
                                         .chunk = &cfg});
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Allocation has to precede the input uploads: the graph's tensors have no backend memory before
  // it.
  if ((st = allocate_graph(s, eg.graph, kWindowSteps)) != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(eg.mel_in, s->mel.data(), 0, ggml_nbytes(eg.mel_in));
  // The optional inputs are null when the graph was built without them, so each is filled only if
  // present.
  if (eg.pos_emb_in != nullptr) {
    const int32_t E = static_cast<int32_t>(eg.pos_emb_in->ne[1]);
    // The table has E rows and its middle row is (E - 1) / 2, for example row 4 of 9.
    fill_rel_pos_table(&s->pos_table, E, hp.d_model, (E - 1) / 2);
    ggml_backend_tensor_set(eg.pos_emb_in, s->pos_table.data(), 0, ggml_nbytes(eg.pos_emb_in));
    dump_rows(names::kDumpPosEmb, s->pos_table.data(), E, hp.d_model, "encoder.pos_emb");
  }
  if (eg.conv_pad_mask_in != nullptr) {
    const int64_t width = eg.conv_pad_mask_in->ne[0];
    std::vector<float> mask(static_cast<size_t>(width), 0.0f);
    // 1 marks real frames and 0 padding; the min keeps the loop inside the mask when `valid`
    // exceeds its width.
    for (int64_t i = 0; i < std::min<int64_t>(width, cfg.valid); ++i) mask[static_cast<size_t>(i)] = 1.0f;
    ggml_backend_tensor_set(eg.conv_pad_mask_in, mask.data(), 0, ggml_nbytes(eg.conv_pad_mask_in));
    if (dump_enabled()) {
      const int64_t shape[1] = {width};
      dump_host_f32(names::kDumpConvPadMask, mask.data(), width, shape, 1, "encoder.conv.pad_mask");
    }
  }
  if (eg.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    const int32_t H = static_cast<int32_t>(eg.chunked_mask_in->ne[0]);
    fill_chunked_attention_mask(&mask, H, cfg.left, cfg.chunk, cfg.right, cfg.valid);
    ggml_backend_tensor_set(eg.chunked_mask_in, mask.data(), 0, ggml_nbytes(eg.chunked_mask_in));
  }
  if (eg.prompt_one_hot_in != nullptr) {
    // The language comes from the run params saved by stream_begin. An id that can't be encoded as
    // one-hot ends the window as an unsupported language.
    const int32_t id = prompt_id_for_language(hp, s->stream_run_params.language);
    std::vector<float> one_hot;
    if (!fill_prompt_one_hot(&one_hot, hp.num_prompts, static_cast<int32_t>(eg.prompt_one_hot_in->ne[1]), 1, {id})) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    ggml_backend_tensor_set(eg.prompt_one_hot_in, one_hot.data(), 0, ggml_nbytes(eg.prompt_one_hot_in));
  }
  if ((st = compute_graph(s, eg.graph, kWindowSteps, &s->encode_us)) != TRANSCRIBE_OK) return st;
  dump_encoder_stages(eg);
  // In ggml ne[0] is the contiguous dimension, so the output is T rows of D floats and frame t
  // starts at t * D.
  const int32_t D = static_cast<int32_t>(eg.out->ne[0]), T = static_cast<int32_t>(eg.out->ne[1]);
  if (T < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet buffered: encoder produced %d frames", T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s->enc_out.resize(static_cast<size_t>(T) * D);
  ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
  dump_rows(names::kDumpEncoderFinal, s->enc_out.data(), T, D, "encoder.final");

  // The chunk's encoder frames follow the left context's; the last window decodes to the end.
  const int32_t first = static_cast<int32_t>(left / frame_samples);
  // If the left context already covers all encoder output there is nothing to decode, but the
  // window still counts as processed below.
  if (first < T) {
    int32_t n_decode = static_cast<int32_t>(chunk / frame_samples);
    // With 15 frames after the left context and a chunk of 10, only 10 are decoded; the other 5
    // are look-ahead and come back in the next window with more context. Decoding them now would
    // emit their tokens twice.
    if (final || T - first < n_decode) n_decode = T - first;
    const float* chunk_frames = s->enc_out.data() + static_cast<size_t>(first) * D;
    if (n_decode > 0) dump_rows("enc_out", chunk_frames, T - first, D, "buffered_streaming.enc_out");
    if (n_decode > 0 && (st = decode_stream_frames(s, m, chunk_frames, n_decode, D)) != TRANSCRIBE_OK) return st;
  }
  // Advances by the fresh samples only. The look-ahead was counted when it arrived, and padding
  // never enters `pending`.
  s->windowed_samples += fresh;
  s->window_counter += 1;
  s->first_window_done = true;
  return TRANSCRIBE_OK;
}

}  // namespace

// Starts the transducer afresh: predictor state sized for the model's layers and hidden width, and
// -1 for "no token yet". Between windows this state must survive, so only a new stream calls it
// here.
void reset_stream_decoder(ParakeetSession* s, const ParakeetModel* m) {
  init_predictor_state(&s->pred_state, static_cast<int32_t>(m->decoder.layers.size()), m->decoder.H);
  s->last_token = -1;
}

// Builds an H x H additive mask: 0 lets row i attend to column j, minus infinity blocks it. With H
// 8, left 2, chunk 2, right 1 and valid 7, frame 3 belongs to the chunk starting at 2 and sees
// frames 0 to 4; frame 6 sees 4 to 6; row 7 stays fully blocked.
void fill_chunked_attention_mask(std::vector<float>* out, int32_t H, int32_t left, int32_t chunk, int32_t right,
                                 int32_t valid) {
  out->assign(static_cast<size_t>(H) * H, -std::numeric_limits<float>::infinity());
  // Avoids dividing by zero below; the mask then blocks everything.
  if (chunk < 1) return;
  for (int32_t i = 0; i < std::min(H, valid); ++i) {
    // First frame of the chunk that holds i. All frames of a chunk share the same range, so early
    // ones also see the later ones.
    const int32_t h = (i / chunk) * chunk;
    const int32_t lo = std::max(h - left, 0);
    const int32_t hi = std::min({h + chunk - 1 + right, H - 1, valid - 1});
    for (int32_t j = lo; j <= hi; ++j) (*out)[static_cast<size_t>(i) * H + j] = 0.0f;
  }
}

// Picks the window sizes in encoder frames: the largest menu entry by default, or the caller's
// milliseconds converted to frames. The outputs are written only on success.
transcribe_status buffered_config(const ParakeetModel* m, const transcribe_stream_params* params, int32_t* left,
                                  int32_t* chunk, int32_t* right) {
  const ParakeetHParams& hp = m->hparams;
  // Seeds from the first entry; an empty list gives 0.
  auto largest = [](const std::vector<int32_t>& v) {
    int32_t best = 0;
    for (size_t i = 0; i < v.size(); ++i) best = i == 0 ? v[i] : std::max(best, v[i]);
    return best;
  };
  int32_t sizes[3] = {largest(hp.att_chunk_left_choices), largest(hp.att_chunk_chunk_choices),
                      largest(hp.att_chunk_right_choices)};
  const void* ext = params != nullptr ? params->ext : nullptr;
  if (ext != nullptr) {
    // The extension's type and size are checked before the cast, since `ext` is an untyped
    // pointer.
    if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_TYPE, 32);
        st != TRANSCRIBE_OK) {
      return st;
    }
    const auto* e = static_cast<const transcribe_parakeet_buffered_stream_ext*>(ext);
    // Both lower bounds keep a divisor from being zero: the rate here and the frame length in the
    // modulo below. With subsampling 8, hop 160 and 16000 Hz a frame is 80 ms.
    const int32_t rate = hp.sample_rate < 2 ? 1 : hp.sample_rate;
    const int32_t e_ms = std::max(1, hp.subsampling_factor * hp.hop_length * 1000 / rate);  // encoder frame
    const int32_t req[3] = {e->left_ms, e->chunk_ms, e->right_ms};
    for (int i = 0; i < 3; ++i) {
      // Fields are independent: -1 keeps the default for this one while the others may be set.
      if (req[i] == -1) continue;
      // For 80 ms frames 800 is accepted and becomes 10 frames, while 100 is refused because 20 ms
      // are left over.
      if (req[i] < -1 || req[i] % e_ms != 0) {
        transcribe_log(TRANSCRIBE_LOG_ERROR,
                       "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                       "select the model default; otherwise the value must be 0 or a positive exact multiple of the "
                       "%d ms encoder frame.",
                       req[0], req[1], req[2], e_ms);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      sizes[i] = req[i] / e_ms;
    }
  }
  // The defaults go through this check as well, so a model with an empty menu is refused here.
  if (!in_menu(hp.att_chunk_left_choices, sizes[0]) || !in_menu(hp.att_chunk_chunk_choices, sizes[1]) ||
      !in_menu(hp.att_chunk_right_choices, sizes[2])) {
    const std::string allowed = menu_text("L=", hp.att_chunk_left_choices) + menu_text(" C=", hp.att_chunk_chunk_choices) +
                                menu_text(" R=", hp.att_chunk_right_choices);
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
                   sizes[0], sizes[1], sizes[2], allowed.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Needed even if the menu lists 0: with an empty chunk the loop in stream_feed would need no
  // samples per window and never end.
  if (sizes[1] < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *left = sizes[0];
  *chunk = sizes[1];
  *right = sizes[2];
  return TRANSCRIBE_OK;
}

// Runs the same configuration checks as stream_begin but throws the sizes away and leaves the
// session unchanged.
transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params*,
                                  const transcribe_stream_params* params) {
  const auto* m = static_cast<const ParakeetModel*>(session->model);
  if (m == nullptr || m->backend == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int32_t l = 0, c = 0, r = 0;
  if (m->hparams.att_context_style == kAttChunkedLimited) return cache_aware_config(m, params, &l, &r);
  if (m->hparams.att_context_style != kAttChunkedLimitedWithRc) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  return buffered_config(m, params, &l, &c, &r);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* params) {
  auto* s = static_cast<ParakeetSession*>(session);
  const auto* m = static_cast<const ParakeetModel*>(session->model);
  if (m == nullptr || m->backend == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  if (m->hparams.att_context_style == kAttChunkedLimited) {
    if (transcribe_status st = cache_stream_begin(s, m, params); st != TRANSCRIBE_OK) return st;
    s->buffered_mode = false;
  } else if (m->hparams.att_context_style == kAttChunkedLimitedWithRc) {
    int32_t l = 0, c = 0, r = 0;
    // Checked before any field of the session is set, so a refused configuration leaves the
    // previous window sizes in place.
    if (transcribe_status st = buffered_config(m, params, &l, &c, &r); st != TRANSCRIBE_OK) return st;
    const int64_t frame_samples = samples_per_frame(m->hparams);
    s->buf_left_frames = l;
    s->buf_chunk_frames = c;
    s->buf_right_frames = r;
    // The same sizes in samples, which is the unit buffered_process does its window arithmetic in.
    s->buf_left = l * frame_samples;
    s->buf_chunk = c * frame_samples;
    s->buf_right = r * frame_samples;
    // With these at zero the first window has no left context and starts at the first sample.
    s->windowed_samples = s->window_left = s->window_chunk = s->lookahead_samples = 0;
    s->first_window_done = false;
    s->window_counter = 0;
    s->buffered_mode = true;
    s->frames_decoded = 0;
  } else {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  s->samples_received = 0;
  s->pending.clear();
  s->decoded.clear();
  s->input_received_us = s->audio_committed_us = 0;
  // Saved because later windows read the language and the special-tag setting long after this call
  // returns.
  if (run_params != nullptr) s->stream_run_params = *run_params;
  reset_stream_decoder(s, m);
  return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                              transcribe_stream_update* update) {
  auto* s = static_cast<ParakeetSession*>(session);
  const auto* m = static_cast<const ParakeetModel*>(session->model);
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  // A null or empty buffer adds nothing, but the call still goes on to process what is pending.
  if (samples != nullptr && n_samples > 0) s->pending.insert(s->pending.end(), samples, samples + n_samples);
  s->samples_received += std::max(n_samples, 0);
  // Derived from the running total rather than summed per feed, so rounding doesn't build up over
  // many small feeds.
  s->input_received_us = s->samples_received * 1000000 / kRate;
  if (m == nullptr || m->backend == nullptr || !m->mel.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // `decoded` only grows during a feed, so comparing its size afterwards tells whether new tokens
  // came out.
  const size_t before = s->decoded.size();
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  if (!s->buffered_mode) {
    bool changed = false;
    if (transcribe_status st = cache_stream_feed(s, m, &changed); st != TRANSCRIBE_OK) return st;
    if (changed) publish_new_tokens(s, m);
    fill_update(s, changed, s->input_received_us - s->audio_committed_us, update);
    return TRANSCRIBE_OK;
  }
  bool ran = false;
  // A window needs a chunk of fresh samples; the first one also its look-ahead.
  int64_t need = s->first_window_done ? s->buf_chunk : s->buf_chunk + s->buf_right;
  // One large feed can run several windows. With chunk 10 and right 5, 36 pending units run
  // windows ending at 15, 25 and 35, and the last unit waits for the next feed.
  while (static_cast<int64_t>(s->pending.size()) >= s->windowed_samples + need) {
    if (transcribe_status st = buffered_process(s, m, need, false, 0); st != TRANSCRIBE_OK) return st;
    ran = true;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    need = s->buf_chunk;
  }
  // A window that decodes no token leaves the result and the revision as they were, though the
  // committed time below still moves on.
  const bool changed = s->decoded.size() != before;
  if (changed) publish_new_tokens(s, m);
  // Everything up to the look-ahead is decoded for good.
  if (ran) s->audio_committed_us = (s->windowed_samples - s->lookahead_samples) * 1000000 / kRate;
  // What remains buffered is the look-ahead plus the samples too few to fill a window.
  fill_update(s, changed, s->input_received_us - s->audio_committed_us, update);
  return TRANSCRIBE_OK;
}

// Decodes what is left, then commits everything. It runs a buffered window only if fresh samples
// or look-ahead remain, so an empty stream skips the encoder.
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  auto* s = static_cast<ParakeetSession*>(session);
  const auto* m = static_cast<const ParakeetModel*>(session->model);
  const size_t before = s->decoded.size();
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  if (!s->buffered_mode) {
    if (transcribe_status st = cache_stream_finalize(s, m); st != TRANSCRIBE_OK) return st;
  } else if (static_cast<int64_t>(s->pending.size()) > s->windowed_samples || s->lookahead_samples > 0) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // The last window takes the rest, padded with the look-ahead's worth of silence.
    const int64_t rest = static_cast<int64_t>(s->pending.size()) - s->windowed_samples;
    // `rest` can be 0, when only the look-ahead is still undecoded. The silence stands in for the
    // right context that will never arrive.
    if (transcribe_status st = buffered_process(s, m, rest, true, s->buf_right); st != TRANSCRIBE_OK) return st;
  }
  // Also rebuilds when there is no result yet, so a stream without tokens ends with cleared lists
  // instead of old ones.
  if (s->decoded.size() != before || !s->has_result) rebuild_stream_result(s, m);
  s->audio_committed_us = s->input_received_us;
  // Set after the rebuild, because the hints are the final list sizes. Unlike during feeds,
  // segments and words are now committed too.
  s->commit_hints[0] = static_cast<int32_t>(s->segments.size());
  s->commit_hints[1] = static_cast<int32_t>(s->words.size());
  s->commit_hints[2] = static_cast<int32_t>(s->tokens.size());
  s->revision += 1;
  // Reports a change whenever a result exists, even if this call decoded nothing new, and nothing
  // as buffered.
  fill_update(s, s->has_result, 0, update);
  return TRANSCRIBE_OK;
}

// Drops the audio only; window positions, decoded tokens and decoder state are set anew by the
// next stream_begin.
void stream_reset(transcribe_session* session) {
  auto* s = static_cast<ParakeetSession*>(session);
  s->pending.clear();
  s->samples_received = 0;
}

// Decodes `n` encoder frames of width D as a continuation of the earlier ones: predictor state and
// last token are carried in the session, and new tokens are collected in `decoded`.
transcribe_status decode_stream_frames(ParakeetSession* s, const ParakeetModel* m, const float* enc, int32_t n,
                                       int32_t D) {
  const int64_t t0 = now_us();
  const transcribe_status st = rnnt_stream_decode(m->decoder, enc, n, D, &s->pred_state, &s->last_token,
                                                  s->frames_decoded, s->n_threads, &s->decoded);
  if (st != TRANSCRIBE_OK) return st;
  s->decode_us += now_us() - t0;
  // Advanced after the decode, which is given the count of frames before this block. On failure it
  // doesn't move.
  s->frames_decoded += n;
  return TRANSCRIBE_OK;
}

// Rebuilds the whole result from `decoded` each time instead of appending, so text and words that
// span two windows come out joined.
void rebuild_stream_result(ParakeetSession* s, const ParakeetModel* m) {
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->text.clear();
  if (s->decoded.empty()) {
    s->has_result = false;
    s->timestamp_kind = 0;
    return;
  }
  const Tokenizer& tok = m->vocab;
  // A buffered window decodes look-ahead frames, so its tokens may not end after the audio seen.
  const int64_t max_t1_ms = s->buffered_mode ? s->input_received_us / 1000 : -1;
  std::vector<int32_t> all;
  // `kept` feeds the visible text, where special tags may be left out, and `all` feeds the raw
  // text.
  const std::vector<int32_t> kept =
      append_token_results(s, m, s->stream_run_params.keep_special_tags, max_t1_ms, &all);
  s->text = collapse_spaces(tok.decode(kept.data(), static_cast<int64_t>(kept.size())));
  s->raw_text = tok.decode(all.data(), static_cast<int64_t>(all.size()));
  s->has_result = true;
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

}  // namespace transcribe::parakeet
