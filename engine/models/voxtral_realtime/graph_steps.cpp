// The family's graph steps, and the streaming stem and encoder that carry their state from one
// piece of mel frames to the next (a stream's feeds, or an offline run's long clip).
#include "engine/models/voxtral_realtime/graph_steps.h"

#include <algorithm>
#include <cstring>

#include "engine/core/decode_loop.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/voxtral_realtime/encoder.h"

namespace transcribe::voxtral_realtime {

// Whatever status new_compute_context fails with, the caller gets out of memory, so a caller has
// one failure to expect from this step.
transcribe_status new_context(Session* s, size_t bytes, const char* message) {
  if (new_compute_context(s, bytes, {.new_context = nullptr}) == TRANSCRIBE_OK) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// The shared allocate_graph resets the session's scheduler and lays the graph out on it, so
// tensors of an earlier graph must have been read back before this is called.
transcribe_status allocate(Session* s, ggml_cgraph* graph, const char* message) {
  const transcribe_status st =
      allocate_graph(s, graph, {.new_scheduler = "voxtral_realtime: ggml_backend_sched_new", .allocate = nullptr});
  // Only running out of memory is logged with the caller's message; any other status is passed on
  // as it is.
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return st;
}

transcribe_status compute(Session* s, ggml_cgraph* graph, const char* message, int64_t* elapsed_us, bool with_code) {
  // Held as compute_graph holds them: other sessions leave these threads their cores.
  const int32_t threads = set_session_threads(s);
  // The lease and the spin guard live until the function returns, so they cover the whole graph
  // run. The clock starts after both are held, which keeps the time spent getting them out of
  // *elapsed_us.
  const ThreadLease lease(threads);
  const GraphSpin spin(threads);
  const int64_t t0 = now_us();
  const ggml_status gs = ggml_backend_sched_graph_compute(s->sched.get(), graph);
  if (gs != GGML_STATUS_SUCCESS) {
    if (message != nullptr && with_code) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s (%d)", message, static_cast<int>(gs));
    } else if (message != nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
    }
    return TRANSCRIBE_ERR_BACKEND;
  }
  // Added rather than assigned, so one counter can total many graphs. A failed run has returned by
  // now and adds nothing.
  if (elapsed_us != nullptr) *elapsed_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status run_stream_graph(Session* s, ggml_cgraph* graph, const std::function<void()>& set_inputs,
                                   int64_t* elapsed_us) {
  if (transcribe_status st = allocate(s, graph, "voxtral_realtime: stream graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Inputs go in only after allocation: before it the graph's tensors have no backend memory to
  // write to.
  set_inputs();
  return compute(s, graph, "voxtral_realtime: stream graph compute failed", elapsed_us, /*with_code=*/true);
}

// A session without a callback never aborts. The flag is only ever raised here; a false answer
// leaves an earlier one standing.
bool abort_requested(Session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

// std::max_element returns the first of equal maxima, so ties go to the lowest index: {1, 5, 5}
// gives 1. An empty array gives 0, which the caller can't tell from a real index 0.
int32_t argmax_first(const float* v, size_t n) {
  return n == 0 ? 0 : static_cast<int32_t>(std::max_element(v, v + n) - v);
}

void frames_of(const std::vector<float>& mel, int32_t bins, int32_t n_cols, int32_t first, int32_t count,
               std::vector<float>* out) {
  // A negative count is taken as 0 and leaves *out empty. The loops check no bounds, so first +
  // count must not pass n_cols. With 2 bins and 10 columns, frame 3 of bin 1 is read from mel[13].
  out->assign(static_cast<size_t>(bins) * static_cast<size_t>(std::max(count, 0)), 0.0f);
  for (int32_t f = 0; f < count; ++f) {
    for (int32_t b = 0; b < bins; ++b) {
      (*out)[static_cast<size_t>(f) * bins + b] = mel[static_cast<size_t>(b) * n_cols + first + f];
    }
  }
}

transcribe_status reset_encoder_state(const Model& m, EncoderState* st, const char* message) {
  const Hparams& hp = m.hparams;
  st->write_slot = st->slot_base = st->frames_total = 0;
  st->mel_frames_consumed = 0;
  // At the start of a sequence the zero frames stand where the causal convolutions would pad on
  // the left, so the first piece needs no graph of its own.
  st->conv0_cache.assign(static_cast<size_t>(2) * hp.enc_num_mel_bins, 0.0f);
  st->conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
  st->cache.release();
  if (!causal_lm::kv_init(st->cache, m.backend, encoder_cache_slots(hp), hp.enc_n_heads, hp.enc_head_dim,
                          hp.enc_n_layers, /*F32*/ 0)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // The contents of a new backend buffer are undefined, so the slots are zeroed before any graph
  // can read them.
  ggml_backend_buffer_clear(st->cache.buffer.get(), 0);
  return TRANSCRIBE_OK;
}

namespace {

// Moves every layer's slots used - keep … used - 1 to 0 … keep - 1, keys and values alike.
void shift_encoder_cache(const Model& m, CausalLmKvCache& c, int32_t keep, int32_t used) {
  const Hparams& hp = m.hparams;
  // One slot holds the keys (or values) of all heads for one frame, kw elements wide. Layers
  // follow one another in the tensor, each taking c.capacity slots, so layer il starts at slot il
  // * capacity.
  const size_t kw = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const size_t es = ggml_element_size(c.k);
  std::vector<uint8_t> host(static_cast<size_t>(keep) * kw * es);
  for (int32_t il = 0; il < hp.enc_n_layers; ++il) {
    const size_t layer0 = static_cast<size_t>(il) * static_cast<size_t>(c.capacity);
    for (ggml_tensor* t : {c.k, c.v}) {
      // The copy goes through host memory because source and target may overlap: with used 6 and
      // keep 4, slots 2 to 5 move to 0 to 3.
      ggml_backend_tensor_get(t, host.data(), (layer0 + static_cast<size_t>(used - keep)) * kw * es, host.size());
      ggml_backend_tensor_set(t, host.data(), layer0 * kw * es, host.size());
    }
  }
}

}  // namespace

namespace {

// The encoder over `n` stem frames (a multiple of ds) in pieces, each written into the cache
// after the frames before it.
transcribe_status encode_stem_frames(Session* s, const Model& m, EncoderState* st, const std::vector<float>& stem,
                                     int32_t n, std::vector<float>* embeddings, int32_t* n_tokens,
                                     EncodeTimes* times) {
  const Hparams& hp = m.hparams;
  const int32_t D = hp.enc_d_model, E = hp.dec_hidden_size, ds = hp.downsample_factor, W = hp.enc_sliding_window;
  // A piece is rounded down to whole groups of ds frames, and is at least one group, so the
  // projector can stack every piece fully. With ds 4, a limit of 10 would give 8.
  const int32_t piece = std::max(kEncoderPieceFrames - kEncoderPieceFrames % ds, ds);
  for (int32_t done = 0; done < n;) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t n_new = std::min(n - done, piece);
    int32_t ws = st->write_slot;
    // Slots are filled in a straight line and never wrap. When a piece doesn't fit, the last W
    // frames move to the front and slot_base grows by the number dropped: with ws 10 and W 4,
    // slots 6 to 9 become 0 to 3 and slot_base rises by 6. Thus slot_base + write slot stays equal
    // to frames_total.
    if (ws + n_new > st->cache.capacity) {
      const int32_t keep = std::min(W, ws);
      shift_encoder_cache(m, st->cache, keep, ws);
      st->slot_base += ws - keep;
      ws = keep;
    }
    // The first new frame sees itself and the W - 1 before it, so nothing older is read. With ws
    // 10, W 4 and n_new 2, the read starts at slot 7 and spans 5 slots, 7 to 11, the new frames
    // included.
    const int32_t read_start = std::max(ws - W + 1, 0);
    const int32_t read_len = ws + n_new - read_start;
    if (transcribe_status rc = new_context(s, kContext256); rc != TRANSCRIBE_OK) return rc;
    const EncoderChunkGraph eg = build_encoder_chunk_graph(s->compute_ctx.get(), m.weights, hp, st->cache, n_new, ws,
                                                           read_start, read_len, s->encoder_flash);
    if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> positions(static_cast<size_t>(n_new));
    // Positions count from the start of the sequence, not from the cache's first slot, so moving
    // the cache doesn't change the rotary angles of later frames.
    for (int32_t i = 0; i < n_new; ++i) positions[static_cast<size_t>(i)] = st->frames_total + i;
    // Keys and queries are both given as absolute frames: slot_base turns the first slot read into
    // the frame it holds. The mask then hides later frames of the same piece and those that have
    // left a query's window.
    const std::vector<ggml_fp16_t> mask = sliding_window_mask(
        read_len, n_new, static_cast<int64_t>(st->slot_base) + read_start, st->frames_total, W);
    int64_t compute_us = 0;
    const transcribe_status rc = run_stream_graph(
        s, eg.graph,
        [&] {
          ggml_backend_tensor_set(eg.embed_in, stem.data() + static_cast<size_t>(done) * D, 0,
                                  static_cast<size_t>(n_new) * D * sizeof(float));
          ggml_backend_tensor_set(eg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
          ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        },
        &compute_us);
    if (rc != TRANSCRIBE_OK) return rc;
    if (times != nullptr) times->encoder_compute_us += compute_us;
    // Rows are appended behind those of earlier pieces, so *embeddings must hold whole rows of E
    // floats on entry.
    const size_t old = embeddings->size();
    const size_t rows = static_cast<size_t>(eg.n_tokens) * static_cast<size_t>(E);
    embeddings->resize(old + rows);
    ggml_backend_tensor_get(eg.proj_out, embeddings->data() + old, 0, rows * sizeof(float));
    // The write position and frame count move on only once the piece has been computed and its
    // rows read back.
    st->write_slot = ws + n_new;
    st->frames_total += n_new;
    *n_tokens += eg.n_tokens;
    done += n_new;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status encode_new_frames(Session* s, const Model& m, EncoderState* st, const std::vector<float>& mel,
                                    int32_t n_cols, int32_t first, int32_t u, std::vector<float>* embeddings,
                                    int32_t* n_tokens, EncodeTimes* times) {
  const Hparams& hp = m.hparams;
  const int32_t M = hp.enc_num_mel_bins, D = hp.enc_d_model, ds = hp.downsample_factor;
  // The stem's graph grows with its frames; a long clip (or a stream fed minutes at once) goes
  // through it in pieces, which the carried caches make equal to one.
  const int32_t stem_piece = 2 * std::max(kEncoderPieceFrames - kEncoderPieceFrames % ds, ds);
  std::vector<float> frames, stem;
  // A u of 0 does nothing and succeeds. Since u is a multiple of 2 · ds, so is every piece, the
  // last included, which gives the encoder whole groups of ds stem frames.
  for (int32_t at = 0; at < u;) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t n = std::min(u - at, stem_piece);
    const int64_t t_stem = now_us();
    if (transcribe_status rc = new_context(s, kContext64); rc != TRANSCRIBE_OK) return rc;
    const EmbedderChunkGraph sg = build_embedder_chunk_graph(s->compute_ctx.get(), m.weights, hp, n);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    frames_of(mel, M, n_cols, first + at, n, &frames);
    transcribe_status rc = run_stream_graph(
        s, sg.graph,
        [&] {
          ggml_backend_tensor_set(sg.mel, frames.data(), 0, frames.size() * sizeof(float));
          ggml_backend_tensor_set(sg.conv0_cache, st->conv0_cache.data(), 0, st->conv0_cache.size() * sizeof(float));
          ggml_backend_tensor_set(sg.conv1_cache, st->conv1_cache.data(), 0, st->conv1_cache.size() * sizeof(float));
        },
        nullptr);
    if (rc != TRANSCRIBE_OK) return rc;
    // The stem's results are copied to the host here because encode_stem_frames makes a new
    // context and graph for the same session, after which sg's tensors can't be used.
    stem.resize(static_cast<size_t>(D) * static_cast<size_t>(sg.n_frames));
    ggml_backend_tensor_get(sg.out, stem.data(), 0, stem.size() * sizeof(float));
    // The next piece's first kernel-3 window reaches two mel frames back. They are taken from the
    // end of this piece, which always has at least two.
    std::copy(frames.end() - 2 * M, frames.end(), st->conv0_cache.begin());
    ggml_backend_tensor_get(sg.conv1_next, st->conv1_cache.data(), 0, st->conv1_cache.size() * sizeof(float));
    st->mel_frames_consumed += n;
    if (times != nullptr) times->stem_us += now_us() - t_stem;
    const int64_t t_enc = now_us();
    rc = encode_stem_frames(s, m, st, stem, sg.n_frames, embeddings, n_tokens, times);
    // Wall time is counted even when the encoder fails or is aborted, and includes building masks,
    // moving the cache and copying; encoder_compute_us covers only the graph runs within it.
    if (times != nullptr) times->encoder_wall_us += now_us() - t_enc;
    if (rc != TRANSCRIBE_OK) return rc;
    at += n;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
