// The moonshine_streaming native stream: every encoder frame is encoded once, as soon as the
// look-ahead its windows need has arrived; final frames are adapted and projected into host
// lists; the transcript is re-decoded from scratch whenever enough new frames have come, and
// the leading tokens the last decodes agree on are handed to the core for committing.
#include <algorithm>
#include <cstring>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/moonshine_streaming/encoder.h"
#include "engine/models/moonshine_streaming/model.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_ext.h"
#include "engine/models/moonshine_streaming/names.h"
#include "engine/models/moonshine_streaming/run.h"

namespace transcribe::moonshine_streaming {
namespace {

// Applies when the caller gives no extension record or an interval of -1. At 16000 samples per
// second it stands for 3840 samples of new audio.
constexpr int32_t kMsstDefaultIntervalMs = 240;
// The number of decodes in a row that must agree, used when stable_prefix_agreement_n is 0.
constexpr int32_t kMsstDefaultAgreement = 3;
constexpr int64_t kMsstSampleRate = 16000;
constexpr size_t kMsstProjContextBytes = size_t{8} << 20;
// Node limit of the projection graph. Each decoder layer adds two matrix products, so the need
// grows with dec_n_layers.
constexpr size_t kMsstProjNodes = 4096;
constexpr int kMsstTokenHint = 2;  // the core's commit hint slots: segments, words, tokens

constexpr ComputeSteps kMsstProjSteps{
    .new_context = "moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.",
    .new_scheduler = "moonshine_streaming: ggml_backend_sched_new",
    .allocate = "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.",
    .compute = "moonshine_streaming cross_kv_proj: compute"};

bool msst_stream_aborted(transcribe_session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

// The cast checks nothing at run time: the session must belong to this model family, and callers
// make sure beforehand that session->model is not null.
const MoonshineStreamingModel* msst_model_of(const transcribe_session* s) {
  return static_cast<const MoonshineStreamingModel*>(s->model);
}

// Shared by stream_validate and stream_begin, so both judge the same params alike. interval_ms may
// be null when only the verdict matters.
transcribe_status msst_check_ext(const transcribe_session* session, const transcribe_stream_params* params,
                                 int32_t* interval_ms) {
  if (session == nullptr || session->model == nullptr || session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const void* ext = params != nullptr ? params->ext : nullptr;
  const transcribe_status st =
      transcribe_ext_check(ext, TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TYPE, sizeof(transcribe_moonshine_streaming_stream_ext));
  if (st != TRANSCRIBE_OK) return st;
  int32_t value = -1;
  if (ext != nullptr) {
    transcribe_moonshine_streaming_stream_ext record;
    // Read after the type and size check has passed. Copying the bytes works whatever the
    // alignment of the caller's pointer.
    std::memcpy(&record, ext, sizeof record);
    value = record.min_decode_interval_ms;
    // -1 asks for the default and anything lower is refused. 0 is kept, and min_decode_frames
    // later turns it into one frame.
    if (value <= -2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (interval_ms != nullptr) *interval_ms = value < 0 ? kMsstDefaultIntervalMs : value;
  return TRANSCRIBE_OK;
}

// New memory rows' cross keys and values, appended to the host lists of every decoder layer.
transcribe_status cross_kv_proj(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, const float* rows,
                                int32_t n_rows) {
  // Polled before anything is appended, so an abort here leaves the host lists as they were.
  if (msst_stream_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  if (n_rows <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  MoonshineStreamState& st = s->stream;
  const int32_t L = m.hparams.dec_n_layers, D = m.hparams.dec_d_model;
  // stream_begin makes one entry per decoder layer; without them the indexing by layer below would
  // run past the lists.
  if (st.keys.size() != static_cast<size_t>(L) || st.values.size() != static_cast<size_t>(L)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                   st.keys.size(), st.values.size(), L);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t start = now_us();
  transcribe_status status = new_compute_context(s, kMsstProjContextBytes, kMsstProjSteps);
  if (status != TRANSCRIBE_OK) return status;
  ggml_context* ctx = s->compute_ctx.get();
  // ggml's first dimension varies fastest, so a D-wide tensor takes the frame-major rows as they
  // are, with no transposing.
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n_rows);
  ggml_set_name(in, names::kProjIn);
  ggml_set_input(in);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kMsstProjNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<ggml_tensor*> ks, vs;
  for (int32_t l = 0; l < L; ++l) {
    const moonshine::MoonshineDecoderLayer& dl = m.weights.dec_layers[static_cast<size_t>(l)];
    // Each row is projected independently of the others, which is why rows can be projected piece
    // by piece as they become final and simply appended.
    ggml_tensor* k = ggml_mul_mat(ctx, dl.cross_k, in);
    ggml_tensor* v = ggml_mul_mat(ctx, dl.cross_v, in);
    ggml_set_name(k, names::indexed(names::kProjK, l).c_str());
    ggml_set_name(v, names::indexed(names::kProjV, l).c_str());
    // Marked as outputs so that the graph allocator does not reuse their memory before they are
    // read back below.
    ggml_set_output(k);
    ggml_set_output(v);
    ggml_build_forward_expand(graph, k);
    ggml_build_forward_expand(graph, v);
    ks.push_back(k);
    vs.push_back(v);
  }
  if ((status = allocate_graph(s, graph, kMsstProjSteps)) != TRANSCRIBE_OK) return status;
  ggml_backend_tensor_set(in, rows, 0, static_cast<size_t>(D) * n_rows * sizeof(float));
  int64_t unused_us = 0;
  if (compute_graph(s, graph, kMsstProjSteps, &unused_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  const size_t n = static_cast<size_t>(D) * n_rows;
  for (int32_t l = 0; l < L; ++l) {
    // The lists grow only after the compute has succeeded for all layers, so the error returns
    // above leave them matching frames_encoded.
    for (auto [list, t] : {std::pair{&st.keys[static_cast<size_t>(l)], ks[static_cast<size_t>(l)]},
                           std::pair{&st.values[static_cast<size_t>(l)], vs[static_cast<size_t>(l)]}}) {
      // With D = 4, a list of 3 rows and 2 new ones, old is 12 and n is 8: the list grows to 20
      // floats and the new ones are written from index 12.
      const size_t old = list->size();
      list->resize(old + n);
      ggml_backend_tensor_get(t, list->data() + old, 0, n * sizeof(float));
    }
  }
  s->decode_us += now_us() - start;
  return TRANSCRIBE_OK;
}

// Makes frames [from, to) final from the samples of frames [start, end), `start` reaching back
// as far as the windows need.
transcribe_status flush(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t start, int32_t end,
                        int32_t from, int32_t to) {
  MoonshineStreamState& st = s->stream;
  // The order must be 0 <= start <= from < to <= end. Frames [start, end) are encoded, but only
  // [from, to) are kept; the others give context on either side.
  if (!(from < to && start >= 0 && start <= from && to <= end)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t S = st.frame_samples;
  // A few frames before `start` settle the causal convolutions' zero padding.
  const int32_t g = std::min(start, st.margin);
  // Counted from the start of the stream, while st.samples begins at st.dropped. With S = 320,
  // start = 10 and g = 4 this is 1920, and with 1600 samples dropped the offset into the buffer is
  // 320.
  const int64_t slice_start = S * (start - g);
  // These samples would already have been erased. The trimming in stream_feed keeps what the next
  // call needs, so the two calculations must change together.
  if (slice_start < st.dropped) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                   static_cast<long long>(slice_start), static_cast<long long>(st.dropped));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Unlike slice_start, this end is already relative to the buffer, so it can be compared with the
  // buffer's size and offset directly.
  const int64_t slice_end = S * end - st.dropped;
  const int64_t offset = slice_start - st.dropped;
  const int64_t length = slice_end - offset;
  // The sample count is passed on as an int32_t, hence the upper limit; the encoder also needs
  // whole frames of frame_len samples.
  if (slice_end > static_cast<int64_t>(st.samples.size()) || length <= 0 || length % m.hparams.frame_len != 0 ||
      length > INT32_MAX) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::vector<float> frames;
  int32_t T = 0;
  transcribe_status status =
      encode_window(s, m, st.samples.data() + offset, static_cast<int32_t>(length), false, &frames, &T);
  if (status != TRANSCRIBE_OK) return status;
  // The pointer arithmetic below assumes one encoder frame per S samples; with any other count it
  // would pick out the wrong frames.
  if (T != end - start + g) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
                   end - start + g);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t d = m.hparams.enc_d_model, D = m.hparams.dec_d_model, n = to - from;
  std::vector<float> rows;
  // Skips the margin and the left context: with start = 10, g = 4 and from = 25 the first 19
  // frames are passed over. Passing from as the position lets the rows continue where the previous
  // flush stopped.
  status = run_adapter(s, m, frames.data() + static_cast<size_t>(d) * (from - start + g), n, from, false, &rows);
  if (status != TRANSCRIBE_OK) return status;
  if (rows.size() != static_cast<size_t>(D) * n) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Memory and frames_encoded move only after the projection has succeeded, so a failure does not
  // count frames whose keys and values are absent.
  if ((status = cross_kv_proj(s, m, rows.data(), n)) != TRANSCRIBE_OK) return status;
  st.memory.insert(st.memory.end(), rows.begin(), rows.end());
  st.frames_encoded = to;
  return TRANSCRIBE_OK;
}

// Uploads the host lists of every final frame into the cache and decodes them all.
transcribe_status cross_kv_commit(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, bool dump,
                                  bool partial) {
  MoonshineStreamState& st = s->stream;
  const int32_t F = st.frames_encoded;
  if (F <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // decode appends its records, so the last transcript must be emptied first. If a later step
  // fails, the session is left without a result.
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->text.clear();
  s->raw_text.clear();
  s->timestamp_kind = 0;
  s->has_result = false;
  // The cache must have exactly F cross rows. When F has grown since the last decode a new one is
  // made, so the full lists are uploaded below, not just the new rows.
  transcribe_status status = ensure_kv_cache(s, m, F);
  if (status != TRANSCRIBE_OK) return status;
  if (msst_stream_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  const int32_t D = m.hparams.dec_d_model;
  const size_t expected = static_cast<size_t>(F) * D;
  // All layers are checked before the first upload, so a mismatch does not leave a partly written
  // cache.
  for (size_t l = 0; l < st.keys.size(); ++l) {
    if (st.keys[l].size() != expected || st.values[l].size() != expected) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                     static_cast<int>(l), st.keys[l].size(), st.values[l].size(), expected);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  const int64_t start = now_us();
  // Each layer's block of the cache is [D, F] frame-major, as the lists are.
  ggml_tensor* caches[2] = {s->kv.cross_k, s->kv.cross_v};
  std::vector<ggml_fp16_t> half;
  for (size_t l = 0; l < st.keys.size(); ++l) {
    const std::vector<float>* lists[2] = {&st.keys[l], &st.values[l]};
    for (int i = 0; i < 2; ++i) {
      ggml_tensor* cache = caches[i];
      // Layers lie one after another: with F = 10 and D = 4, layer 2 starts at element 80, which
      // is byte 160 in a half-precision cache.
      const size_t offset = l * expected * ggml_element_size(cache);
      // The host lists hold 32-bit floats, so a half-precision cache needs them narrowed first.
      // The other branch copies the floats unchanged and relies on a 32-bit cache.
      if (cache->type == GGML_TYPE_F16) {
        half.resize(expected);
        ggml_fp32_to_fp16_row(lists[i]->data(), half.data(), static_cast<int64_t>(expected));
        ggml_backend_tensor_set(cache, half.data(), offset, expected * sizeof(ggml_fp16_t));
      } else {
        ggml_backend_tensor_set(cache, lists[i]->data(), offset, expected * sizeof(float));
      }
    }
  }
  s->kv.cross_filled = true;
  // Covers the upload alone; decode adds its own time, so nothing is counted twice.
  s->decode_us += now_us() - start;
  if ((status = decode(s, m, F, dump, partial)) != TRANSCRIBE_OK) return status;
  // Moved on only after a successful decode, so frames from a failed one still count as undecoded.
  st.frames_decoded = F;
  s->t_enc = F;
  return TRANSCRIBE_OK;
}

std::vector<int32_t> msst_token_ids(const transcribe_session* s) {
  std::vector<int32_t> ids;
  for (const TokenResult& t : s->tokens) ids.push_back(t.id);
  return ids;
}

void msst_fill_update(const transcribe_session* s, transcribe_stream_update* update, bool changed) {
  // The caller may pass no update record. Otherwise the session's microsecond counters are
  // reported in whole milliseconds, rounded down.
  if (update == nullptr) return;
  update->result_changed = changed;
  update->revision = s->revision;
  update->input_received_ms = s->input_received_us / 1000;
  update->audio_committed_ms = s->audio_committed_us / 1000;
  update->buffered_ms = (s->input_received_us - s->audio_committed_us) / 1000;
}

}  // namespace

void MoonshineStreamState::clear() {
  samples.clear();
  dropped = 0;
  memory.clear();
  // The lists are emptied but their number stays. The window reach, margin and frame sizes are not
  // touched here; stream_begin sets them again.
  for (auto& k : keys) k.clear();
  for (auto& v : values) v.clear();
  frames_encoded = frames_decoded = 0;
  history.clear();
}

int32_t min_decode_frames(int32_t interval_ms, int32_t frame_len) {
  // Four input frames make one encoder frame, and the factor 1000 matches an interval in
  // milliseconds. With a frame_len of 80, 240 ms gives 3840000 / 320000 = 12 frames, and 250 ms
  // gives 12.5, rounded up to 13.
  const int64_t per_frame = frame_len >= 1 ? int64_t{4} * frame_len * 1000 : 1000;
  const int64_t frames = (int64_t{interval_ms} * kMsstSampleRate + per_frame - 1) / per_frame;
  // An interval of 0 still waits for one new frame.
  return static_cast<int32_t>(std::max<int64_t>(1, frames));
}

int32_t stable_prefix_length(MoonshineStreamingSession* s, const std::vector<int32_t>& tokens) {
  const int32_t n = s->stable_prefix_agreement_n == 0 ? kMsstDefaultAgreement : s->stable_prefix_agreement_n;
  // An agreement of 1 trusts each decode as it stands, so all its tokens count and no history is
  // kept.
  if (n == 1) return static_cast<int32_t>(tokens.size());
  auto& history = s->stream.history;
  history.push_back(tokens);
  while (history.size() > static_cast<size_t>(n)) history.pop_front();
  // Until n decodes have been collected, no token counts as stable.
  if (history.size() < static_cast<size_t>(n)) return 0;
  // The common length starts at the oldest decode's and shrinks with each comparison: {5,7,9},
  // {5,7,8,1} and {5,7} give 3, then 2, then 2.
  size_t common = history.front().size();
  for (const auto& h : history) {
    size_t i = 0;
    while (i < common && i < h.size() && h[i] == history.front()[i]) ++i;
    common = i;
  }
  return static_cast<int32_t>(common);
}

bool supports_ext(const transcribe_model* /*model*/, int32_t mode, uint32_t type) {
  return mode == kExtForStream && type == TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TYPE;
}

transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* /*run_params*/,
                                  const transcribe_stream_params* params) {
  return msst_check_ext(session, params, nullptr);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* /*run_params*/,
                               const transcribe_stream_params* params) {
  int32_t interval_ms = kMsstDefaultIntervalMs;
  if (transcribe_status st = msst_check_ext(session, params, &interval_ms); st != TRANSCRIBE_OK) return st;
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  const MoonshineStreamingHParams& hp = msst_model_of(s)->hparams;
  dump_init();
  MoonshineStreamState& st = s->stream;
  st.clear();
  st.keys.assign(static_cast<size_t>(hp.dec_n_layers), {});
  st.values.assign(static_cast<size_t>(hp.dec_n_layers), {});
  st.left_total = st.right_total = 0;
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    // Entries come in pairs per layer, left then right, and each width less one is its reach.
    // Reaches add up because each layer reads the output of the one below: two layers of (16, 4)
    // give 30 left and 6 right. Widths of 0 and 1 add nothing.
    st.left_total += std::max(hp.sliding_windows[static_cast<size_t>(2 * l)], 1) - 1;
    st.right_total += std::max(hp.sliding_windows[static_cast<size_t>(2 * l + 1)], 1) - 1;
  }
  st.margin = 4;
  // The same factor of four is used in min_decode_frames; the two must agree.
  st.frame_samples = 4 * hp.frame_len;
  st.min_frames = min_decode_frames(interval_ms, hp.frame_len);
  s->kv.n_past = s->kv.n_past_copy = 0;
  // Keeps decode from using cross rows left by an earlier run until cross_kv_commit has filled the
  // cache for this stream.
  s->kv.cross_filled = false;
  s->mel_us = s->encode_us = s->decode_us = 0;
  return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                              transcribe_stream_update* update) {
  if (session == nullptr || session->model == nullptr || session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (msst_stream_aborted(session)) return TRANSCRIBE_ERR_ABORTED;
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  const MoonshineStreamingModel& m = *msst_model_of(s);
  MoonshineStreamState& st = s->stream;
  st.samples.insert(st.samples.end(), samples, samples + n_samples);
  s->input_received_us += int64_t{n_samples} * 1000000 / kMsstSampleRate;
  const int64_t S = st.frame_samples;
  // Whole encoder frames since the stream began, erased audio included. Samples beyond the last
  // whole frame wait in the buffer for the next feed.
  const int64_t available = (st.dropped + static_cast<int64_t>(st.samples.size())) / S;
  // With 20 frames available and a right reach of 6, frames up to number 13 are final and target
  // is 14. Early in a stream this is negative and nothing is flushed.
  const int64_t target = available - st.right_total;
  bool changed = false;
  if (st.frames_encoded < target) {
    // Up to left_total frames that are already final are encoded again as context for the new
    // ones, but their rows are not projected a second time.
    transcribe_status status = flush(s, m, std::max(st.frames_encoded - st.left_total, 0),
                                     static_cast<int32_t>(available), st.frames_encoded, static_cast<int32_t>(target));
    if (status != TRANSCRIBE_OK) return status;
    // Marks the end of the last final frame: with S = 320, 50 frames make 1000000 µs.
    s->audio_committed_us = S * 1000000 * st.frames_encoded / kMsstSampleRate;
    // The first sample the next flush will read, margin included. With 50 frames encoded, a left
    // reach of 30 and a margin of 4, everything before frame 16 can go.
    const int64_t keep_from = int64_t{std::max(st.frames_encoded - st.left_total - st.margin, 0)} * S;
    if (st.dropped < keep_from && keep_from - st.dropped < static_cast<int64_t>(st.samples.size())) {
      st.samples.erase(st.samples.begin(), st.samples.begin() + (keep_from - st.dropped));
      st.dropped = keep_from;
    }
    if (st.frames_decoded < st.frames_encoded && st.frames_encoded - st.frames_decoded >= st.min_frames) {
      const std::string before = s->text;
      if ((status = cross_kv_commit(s, m, false, true)) != TRANSCRIBE_OK) return status;
      // The maximum keeps the hint from falling when a later decode disagrees with the earlier
      // ones and the common prefix gets shorter.
      s->commit_hints[kMsstTokenHint] =
          std::max(s->commit_hints[kMsstTokenHint], stable_prefix_length(s, msst_token_ids(s)));
      // A decode that gives the same text is not reported as a change and does not raise the
      // revision.
      if (s->text != before) {
        ++s->revision;
        changed = true;
      }
    }
  }
  msst_fill_update(s, update, changed);
  return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  if (session == nullptr || session->model == nullptr || session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  const MoonshineStreamingModel& m = *msst_model_of(s);
  MoonshineStreamState& st = s->stream;
  // The buffer may have been trimmed, so audio already dropped counts as input too.
  if (!st.samples.empty() || st.dropped > 0) {
    const size_t f = static_cast<size_t>(m.hparams.frame_len);
    // Dropped audio is a whole number of encoder frames, so rounding the kept part up to frame_len
    // also aligns the stream as a whole.
    st.samples.resize((st.samples.size() + f - 1) / f * f, 0.0f);
    const int64_t all = (st.dropped + static_cast<int64_t>(st.samples.size())) / st.frame_samples;
    transcribe_status status = TRANSCRIBE_OK;
    if (st.frames_encoded < all) {
      // The end needs no look-ahead: every remaining frame becomes final.
      status = flush(s, m, std::max(st.frames_encoded - st.left_total, 0), static_cast<int32_t>(all),
                     st.frames_encoded, static_cast<int32_t>(all));
    }
    if (status == TRANSCRIBE_OK && st.frames_encoded > 0) {
      // Decoding is repeated when frames have become final since the last decode or when that one
      // left no result. Otherwise the last partial transcript already covers every final frame and
      // stands as the final one.
      if (st.frames_decoded < st.frames_encoded || !s->has_result) {
        status = cross_kv_commit(s, m, true, false);
      } else if (s->truncated) {
        // That partial decode logged its early stop at debug level, so the warning for the final
        // transcript is given here.
        transcribe_log(TRANSCRIBE_LOG_WARN,
                       "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be incomplete.",
                       s->repetition_stopped ? "stopped when the output began repeating" : "reached the generation budget");
      }
    }
    if (status != TRANSCRIBE_OK) {
      // The caller's counters are filled in on failure too, with no change of result reported.
      msst_fill_update(s, update, false);
      return status;
    }
    if (st.frames_encoded > 0) {
      s->audio_committed_us = s->input_received_us;
      // At the end no agreement is needed: the hints take in every token, word and segment there
      // is.
      s->commit_hints[kMsstTokenHint] = static_cast<int32_t>(s->tokens.size());
      s->commit_hints[1] = static_cast<int32_t>(s->words.size());
      s->commit_hints[0] = static_cast<int32_t>(s->segments.size());
      st.history.clear();
      ++s->revision;
      msst_fill_update(s, update, s->has_result);
      return TRANSCRIBE_OK;
    }
  }
  // Reached when nothing was fed or no frame became final. The input still counts as fully
  // committed, and no changed result is reported.
  s->audio_committed_us = s->input_received_us;
  ++s->revision;
  msst_fill_update(s, update, false);
  return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  // Drops the stream's buffers and history only; the session's transcript and its cache are left
  // alone.
  static_cast<MoonshineStreamingSession*>(session)->stream.clear();
}

}  // namespace transcribe::moonshine_streaming
