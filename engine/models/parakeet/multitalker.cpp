/*
 * Turns one recording into a speaker-attributed transcript: run_multitalker runs the diarizer,
 * thresholds its probabilities into a list of active speakers, transcribes once per speaker and
 * merges the results. The passes run either as whole-recording runs in mt_offline or chunk by
 * chunk in run_multitalker_stream. Both work through the one session, so its result is moved out
 * after each speaker and, when streaming, its decoder state and caches are swapped with the
 * speaker's around the calls that need them. Each swap must be undone before the next speaker or
 * an early return. The timestamp detail the caller asked for is applied last, on the merged
 * result.
 */
#include "engine/models/parakeet/multitalker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/parakeet/cache_stream.h"
#include "engine/models/sortformer/graph.h"

namespace transcribe::parakeet {
namespace {

// Activity must be strictly above this: a probability of exactly 0.5 counts as silent in the
// comparisons here.
constexpr float kMtThreshold = 0.5f;
constexpr float kMtFill = -16.6355f;  // the log-mel value of digital silence

// Closes a dump scope when the pass leaves it, whichever way.
class MtDumpScope {
 public:
  explicit MtDumpScope(const char* prefix) { dump_push_scope(prefix); }
  ~MtDumpScope() { dump_pop_scope(); }
  // Each push is matched by exactly one pop, so a copy, which would pop a second time, is ruled
  // out.
  MtDumpScope(const MtDumpScope&) = delete;
  MtDumpScope& operator=(const MtDumpScope&) = delete;
};

// Polls the caller's abort callback; without one the run cannot be aborted here. A yes is also
// recorded in the session, so the reason outlives the returned status.
bool mt_aborted(ParakeetSession* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

// Highest probability of one speaker column over the frames [from, to). A negative `from` is
// raised to 0, but `to` is not checked against the table, so callers must keep it within the frame
// count. An empty range gives -1, which is below the threshold and so reads as inactive.
float mt_peak(const std::vector<float>& probs, int32_t S, int32_t column, int32_t from, int32_t to) {
  float best = -1.0f;
  for (int32_t t = std::max(from, 0); t < to; ++t) best = std::max(best, probs[static_cast<size_t>(t) * S + column]);
  return best;
}

// The session's result moved into one speaker's.
SpeakerResult mt_take_result(ParakeetSession* s, int32_t speaker) {
  SpeakerResult r;
  r.speaker = speaker;
  r.tokens = std::move(s->tokens);
  r.words = std::move(s->words);
  r.segments = std::move(s->segments);
  r.text = std::move(s->text);
  r.raw_text = std::move(s->raw_text);
  // The moved-from members are left in no particular state, so the session is reset before the
  // next speaker's pass writes into it.
  s->reset_result();
  return r;
}

// Whether streams use the reference's background rule; read once per process.
bool multitalker_ref_bg_compat_init() {
  // The static is initialised on the first call, so changing the environment variable later has no
  // effect in this process.
  static const bool compat = getenv_nonempty(kEnvMultitalkerRefBgCompat) != nullptr;
  return compat;
}

struct MtTimes {
  int64_t mel_us = 0, encode_us = 0, decode_us = 0;
};

// Runs the whole recording through run_offline once per active speaker and appends one result for
// each. A failing pass ends the loop with its status, leaving the earlier speakers' results in
// *out.
transcribe_status mt_offline(ParakeetSession* s, const ParakeetModel* m, const float* samples, int32_t n_samples,
                             const transcribe_run_params* params, const MultitalkerInput& in, MtTimes* times,
                             std::vector<SpeakerResult>* out) {
  const int32_t H = m->hparams.att_context_right + 1;
  for (const int32_t k : *in.active) {
    SpeakerSupervision sup;
    sup.mode = in.kernels ? SpeakerSupervision::Mode::kSpeakerKernels : SpeakerSupervision::Mode::kMaskedFeatures;
    sup.threshold = kMtThreshold;
    sup.fill = kMtFill;
    sup.target_activity = speaker_activity(*in.probs, in.n_frames, in.n_speakers, k);
    sup.background_activity = background_activity(*in.probs, in.n_frames, in.n_speakers, *in.active, k);
    if (in.kernels) {
      // With kernels, the pass covers just the kept frames. A speaker with none has nothing to
      // encode and gets no result, which is not an error.
      sup.kept_frames = kernel_kept_frames(*in.probs, in.n_frames, in.n_speakers, k, H);
      if (sup.kept_frames.empty()) continue;
    }
    transcribe_run_params rp = *params;
    // The passes ignore the caller's timestamp kind; run_multitalker reduces the detail after
    // merging.
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    s->reset_result();
    char scope[32];
    std::snprintf(scope, sizeof scope, "mt.spk%d", k);
    transcribe_status st;
    {
      MtDumpScope dump_scope(scope);
      st = run_offline(s, m, samples, n_samples, &rp, &sup);
    }
    if (st != TRANSCRIBE_OK) return st;
    // The session's times describe one pass, so they are added up here before the next speaker's
    // pass.
    times->mel_us += s->mel_us;
    times->encode_us += s->encode_us;
    times->decode_us += s->decode_us;
    SpeakerResult r = mt_take_result(s, k);
    if (in.kernels) {
      // The pass saw only the kept frames: its times count kept frames.
      const std::vector<int32_t>& kept = sup.kept_frames;
      const int32_t ms = in.frame_ms;
      for (TokenResult& t : r.tokens) {
        t.t0_ms = kept_start_ms(t.t0_ms, kept, ms);
        t.t1_ms = kept_end_ms(t.t1_ms, kept, ms);
      }
      for (WordResult& w : r.words) {
        w.t0_ms = kept_start_ms(w.t0_ms, kept, ms);
        w.t1_ms = kept_end_ms(w.t1_ms, kept, ms);
      }
      for (SegmentResult& g : r.segments) {
        g.t0_ms = kept_start_ms(g.t0_ms, kept, ms);
        g.t1_ms = kept_end_ms(g.t1_ms, kept, ms);
      }
    }
    out->push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

// The session's stream state and a speaker's trade places.
void mt_swap_stream(ParakeetSession* s, MultitalkerSpeakerState* sp) {
  // Exchanging is its own inverse: the first call lends the speaker's state to the session, a
  // second with the same arguments takes it back. The cache tensors move along with the context
  // and buffer that own them. The activities, frame_map and the initialised flag stay with the
  // speaker. Streaming state added to the session must be added here too, or speakers would share
  // it.
  std::swap(s->cache_ctx, sp->cache_ctx);
  std::swap(s->cache_buffer, sp->cache_buffer);
  std::swap(s->cache_channel, sp->cache_channel);
  std::swap(s->cache_time, sp->cache_time);
  std::swap(s->cache_k, sp->cache_k);
  std::swap(s->cache_v, sp->cache_v);
  std::swap(s->cache_fill, sp->cache_fill);
  std::swap(s->ctx_left, sp->ctx_left);
  std::swap(s->ctx_right, sp->ctx_right);
  std::swap(s->chunk_counter, sp->chunk_counter);
  std::swap(s->frames_decoded, sp->frames_decoded);
  std::swap(s->pred_state, sp->pred_state);
  std::swap(s->last_token, sp->last_token);
  std::swap(s->decoded, sp->decoded);
}

// The reference's background for one chunk: columns 0, 1, ... up to one less than the number
// of speakers active around the chunk, the target's own skipped.
std::vector<float> mt_compat_background(const MultitalkerInput& in, int32_t target, int32_t from, int32_t to,
                                        int32_t around_from, int32_t around_to) {
  // Frames outside the chunk stay 0. For example, with three speakers active around the chunk,
  // columns 0 and 1 are read; if the target is 0, only column 1 contributes. The columns are taken
  // by position, not by which speakers were counted, and the count includes the target when it is
  // active.
  std::vector<float> bg(static_cast<size_t>(in.n_frames), 0.0f);
  int32_t n_around = 0;
  for (int32_t c = 0; c < in.n_speakers; ++c) {
    if (mt_peak(*in.probs, in.n_speakers, c, around_from, around_to) > kMtThreshold) ++n_around;
  }
  for (int32_t c = 0; c < n_around - 1; ++c) {
    if (c == target) continue;
    for (int32_t t = std::max(from, 0); t < std::min(to, in.n_frames); ++t) {
      if ((*in.probs)[static_cast<size_t>(t) * in.n_speakers + c] > kMtThreshold) bg[static_cast<size_t>(t)] = 1.0f;
    }
  }
  return bg;
}

}  // namespace

MultitalkerSpeakerState::MultitalkerSpeakerState() = default;
MultitalkerSpeakerState::~MultitalkerSpeakerState() = default;
MultitalkerSpeakerState::MultitalkerSpeakerState(MultitalkerSpeakerState&&) noexcept = default;
MultitalkerSpeakerState& MultitalkerSpeakerState::operator=(MultitalkerSpeakerState&&) noexcept = default;

// Lays the chunks end to end; `pre` overlaps the previous audio but `frames` never does. With s =
// 8, R = 1, sampling_frames_first = 1 and 30 mel frames, the chunks start at 0, 9 and 25 with 9,
// 16 and 5 new frames. The next would start at 41, where the remaining count is negative, and the
// loop ends.
std::vector<MultitalkerChunk> multitalker_chunks(const ParakeetHParams& hp, int32_t n_mel) {
  std::vector<MultitalkerChunk> out;
  const int32_t s = hp.subsampling_factor < 1 ? 8 : hp.subsampling_factor, R = hp.att_context_right;
  const int32_t e = std::max(hp.sampling_frames_first, 0), c = std::max(hp.pre_encode_cache_size, 0);
  const int32_t d = std::max(hp.drop_extra_pre_encoded, 0);
  for (int32_t t = 0;; ++t) {
    MultitalkerChunk ch;
    if (t == 0) {
      ch.start = 0;
      ch.frames = std::min(e + s * R, n_mel);
    } else {
      ch.start = e + s * R + (t - 1) * s * (R + 1);
      ch.frames = std::min(s * (R + 1), n_mel - ch.start);
      ch.pre = c;
      ch.drop = d;
    }
    if (ch.frames < 1) break;
    out.push_back(ch);
  }
  return out;
}

transcribe_status run_multitalker_stream(ParakeetSession* s, const ParakeetModel* m, const float* samples,
                                         int32_t n_samples, const transcribe_run_params* params,
                                         const MultitalkerInput& in, std::vector<SpeakerResult>* out,
                                         int64_t* mel_us, int64_t* encode_us, int64_t* decode_us) {
  const ParakeetHParams& hp = m->hparams;
  const int32_t s_factor = hp.subsampling_factor < 1 ? 8 : hp.subsampling_factor;
  const int32_t H = hp.att_context_right + 1;
  int64_t t0 = now_us();
  int32_t n_mels = 0, n_frames = 0;
  transcribe_status st = m->mel->compute(samples, static_cast<size_t>(n_samples), s->mel, n_mels, n_frames, 0, 0);
  if (st != TRANSCRIBE_OK) return st;
  *mel_us += now_us() - t0;
  // The chunk loop reads this copy, so nothing later done to the session's mel buffer can change
  // the features.
  const std::vector<float> mel = s->mel;

  // Sized once and never grown: the chunk jobs keep pointers to these elements and to their
  // activity vectors.
  std::vector<MultitalkerSpeakerState> speakers(in.active->size());
  for (size_t i = 0; i < speakers.size(); ++i) {
    const int32_t k = (*in.active)[i];
    speakers[i].speaker = k;
    speakers[i].target = speaker_activity(*in.probs, in.n_frames, in.n_speakers, k);
    speakers[i].background = background_activity(*in.probs, in.n_frames, in.n_speakers, *in.active, k);
  }
  // The session's own stream decoder state goes back to it whatever happens.
  struct Restore {
    ParakeetSession* s;
    MultitalkerSpeakerState* parked;
    // Declared after `parked`, so it is destroyed first and swaps while `parked` still exists.
    // This holds only if the session is back to the blank state at each return, which is why the
    // loop below swaps back before it checks a status.
    ~Restore() { mt_swap_stream(s, parked); }
  };
  MultitalkerSpeakerState parked;
  mt_swap_stream(s, &parked);
  Restore restore{s, &parked};

  t0 = now_us();
  const int64_t decode_before = s->decode_us;
  // Zeroed so that after the loop it holds only the decoding time added by the chunks, which has
  // to be separated from the encoding time measured around the same loop.
  s->decode_us = 0;
  int64_t chunk_decode_us = 0;
  const std::vector<MultitalkerChunk> chunks = multitalker_chunks(hp, n_frames);
  // One speaker's share of a chunk: its input and what its kernels see.
  struct ChunkJob {
    MultitalkerSpeakerState* sp = nullptr;
    std::vector<float> input;
    std::vector<float> compat_bg;
    // Holds pointers to the speaker's activities or to this job's own compat_bg, so a job must not
    // move once this is filled.
    ChunkSpeakerInput spk;
  };
  std::vector<ChunkJob> jobs;
  std::vector<StreamChunkMember> members;
  std::vector<float> encoded;
  for (size_t t = 0; t < chunks.size(); ++t) {
    const MultitalkerChunk& ch = chunks[t];
    // Chunk t covers H encoder frames from H·t. The activity window also takes in the previous
    // chunk: with H = 2 and t = 3, `first` is 6 and the window is [4, 8). A speaker who has just
    // stopped is therefore encoded for one more chunk.
    const int32_t first = H * static_cast<int32_t>(t);
    const int32_t around_from = std::max(first - H, 0), around_to = std::min(in.n_frames, first + H);
    const int32_t width = ch.pre + ch.frames;
    // The abort is polled once per chunk, before any work on it.
    if (mt_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    jobs.clear();
    jobs.reserve(speakers.size());  // members point into the jobs
    for (MultitalkerSpeakerState& sp : speakers) {
      // A speaker silent around the chunk is skipped altogether: its caches and decoder state do
      // not advance, and its own frame count falls behind the recording's. frame_map makes up for
      // that later.
      if (!(mt_peak(*in.probs, in.n_speakers, sp.speaker, around_from, around_to) > kMtThreshold)) continue;
      ChunkJob& job = jobs.emplace_back();
      job.sp = &sp;
      std::vector<float>& input = job.input;
      input.assign(static_cast<size_t>(n_mels) * width, 0.0f);
      for (int32_t b = 0; b < n_mels; ++b) {
        for (int32_t j = 0; j < width; ++j) {
          // Column 0 lies `pre` frames before the chunk's start. With start = 1 and pre = 9 it is
          // frame -8, so the first eight columns precede the recording and stay zero.
          const int64_t abs = int64_t{ch.start} - ch.pre + j;
          if (abs >= 0 && abs < n_frames) input[static_cast<size_t>(b) * width + j] = mel[static_cast<size_t>(b) * n_frames + abs];
        }
      }
      if (!in.kernels) {
        for (int32_t j = 0; j < width; ++j) {
          // Maps a mel column to its diarizer frame: with s_factor = 8 and pre = 9, column 17
          // belongs to frame first + 1. Context columns are ruled out by the j >= pre test, so
          // they count as inactive.
          const int32_t a = first + (j - ch.pre) / s_factor;
          const bool active = j >= ch.pre && a < in.n_frames && sp.target[static_cast<size_t>(a)] > kMtThreshold;
          for (int32_t b = 0; b < n_mels; ++b) {
            float& v = input[static_cast<size_t>(b) * width + j];
            // The order of the tests matters. Exact zeros, padding included, become the silence
            // value whether or not the speaker is active; other values are set to 0 where the
            // speaker is inactive. Zeroing first would turn those into the silence value as well.
            if (v == 0.0f) {
              v = kMtFill;
            } else if (!active) {
              v = 0.0f;
            }
          }
        }
      }
      job.spk = ChunkSpeakerInput{.target = &sp.target,
                                  .background = &sp.background,
                                  .first_frame = first,
                                  .n_frames = std::min(in.n_frames - first, H)};
      if (in.kernels && multitalker_ref_bg_compat_init()) {
        job.compat_bg = mt_compat_background(in, sp.speaker, first, first + H, around_from, around_to);
        // Points into this job, which stays in place because the vector was reserved for every
        // speaker.
        job.spk.background = &job.compat_bg;
      }
      // Caches are allocated when a speaker first becomes active, not up front. The setup calls
      // work on the session, so the speaker's state is swapped in for them and swapped out again
      // even on failure; only success sets the flag.
      if (!sp.initialised) {
        mt_swap_stream(s, &sp);
        st = stream_cache_init(s, m);
        if (st == TRANSCRIBE_OK) {
          // The history starts as zeros, and cache_fill = 0 below marks none of it as real.
          ggml_backend_buffer_clear(s->cache_buffer.get(), 0);
          reset_stream_decoder(s, m);
          s->ctx_left = hp.att_context_left;
          s->ctx_right = hp.att_context_right;
          s->cache_fill = 0;
          s->chunk_counter = 0;
          s->frames_decoded = 0;
          s->decoded.clear();
        }
        mt_swap_stream(s, &sp);
        if (st != TRANSCRIBE_OK) return st;
        sp.initialised = true;
      }
    }
    // Nobody is active around this chunk, so nothing is encoded and no speaker's state changes.
    if (jobs.empty()) continue;
    // The speakers active around the chunk are encoded together: one read of the weights
    // serves all their frames.
    members.clear();
    for (ChunkJob& job : jobs) {
      // The cache tensors are passed by pointer, but cache_fill is a copy, so the speaker's own
      // count is advanced by hand after encoding. In masked mode the speaker input is null, as the
      // features already carry the mask.
      members.push_back({.mel = &job.input,
                         .cache_channel = &job.sp->cache_channel,
                         .cache_time = &job.sp->cache_time,
                         .cache_k = &job.sp->cache_k,
                         .cache_v = &job.sp->cache_v,
                         .cache_fill = job.sp->cache_fill,
                         .ctx_left = job.sp->ctx_left,
                         .ctx_right = job.sp->ctx_right,
                         .speaker = in.kernels ? &job.spk : nullptr});
    }
    int32_t Y = 0;
    st = encode_stream_chunk_batch(s, m, members, width, t == 0 ? 0 : ch.drop, &encoded, &Y);
    if (st != TRANSCRIBE_OK) return st;
    const int32_t D = hp.d_model;
    for (size_t b = 0; b < jobs.size(); ++b) {
      MultitalkerSpeakerState& sp = *jobs[b].sp;
      // The fill count stops at the cache's capacity, taken from the tensor's second dimension:
      // with a capacity of 70, a fill of 69 and Y = 2 give 70.
      const int32_t T_cache = static_cast<int32_t>(sp.cache_channel[0]->ne[1]);
      sp.cache_fill = std::min(sp.cache_fill + Y, T_cache);
      sp.chunk_counter += 1;
      mt_swap_stream(s, &sp);
      // `encoded` holds one block of Y x D floats per job, in job order: with Y = 2 and D = 512,
      // job 1 starts at float 1024. The decoder continues from the state swapped in, so a
      // speaker's chunks must arrive in time order.
      st = decode_stream_frames(s, m, encoded.data() + b * static_cast<size_t>(Y) * D, Y, D);
      mt_swap_stream(s, &sp);
      if (st != TRANSCRIBE_OK) return st;
      // Records where each decoded frame lies in the recording. With H = 2 and Y = 2, a speaker
      // present in chunks 0 and 2 but not 1 gets 0, 1, 4, 5, so its frame 2 is the recording's
      // frame 4.
      for (int32_t i = 0; i < Y; ++i) sp.frame_map.push_back(first + i);
    }
  }
  // Decoding ran inside the timed loop, so its share is taken out of the encoding time and added
  // to the decoding time: a loop of 100 ms with 30 ms of decoding counts as 70 and 30. The
  // session's earlier value is put back.
  chunk_decode_us = s->decode_us;
  s->decode_us = decode_before;
  *encode_us += now_us() - t0 - chunk_decode_us;

  t0 = now_us();
  for (MultitalkerSpeakerState& sp : speakers) {
    if (!sp.decoded.empty()) {
      const int32_t last = static_cast<int32_t>(sp.frame_map.size()) - 1;
      // Token frames count the frames this speaker decoded; they are turned into recording frames
      // before build_result derives times from them. The clamp keeps a frame past the end on the
      // last entry, and the inner max keeps its bounds in order.
      for (DecodedToken& d : sp.decoded) d.frame = sp.frame_map[static_cast<size_t>(std::clamp(d.frame, 0, std::max(last, 0)))];
      transcribe_run_params rp = *params;
      rp.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
      s->reset_result();
      // build_result takes its tokens from the session, so the speaker's list is lent for the call
      // and returned before the status is checked.
      std::swap(s->decoded, sp.decoded);
      st = build_result(s, m, &rp);
      std::swap(s->decoded, sp.decoded);
      if (st != TRANSCRIBE_OK) return st;
      out->push_back(mt_take_result(s, sp.speaker));
    }
    // Assigning a fresh state frees this speaker's cache memory before the next result is built,
    // rather than when the whole vector goes.
    sp = MultitalkerSpeakerState{};  // the speaker's caches go now
  }
  *decode_us += now_us() - t0 + chunk_decode_us;
  return TRANSCRIBE_OK;
}

transcribe_status run_multitalker(ParakeetSession* s, const ParakeetModel* m, const float* samples, int32_t n_samples,
                                  const transcribe_run_params* params) {
  if (!m->diarizer.has_value() || !m->diarizer_mel.has_value() || !m->mel.has_value()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (mt_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  const char* mode = getenv_nonempty(kEnvMultitalkerMode);
  // Kernels are the default, so a misspelt mode also selects them.
  const bool kernels = mode == nullptr || std::strcmp(mode, "masked") != 0;
  const ParakeetHParams& hp = m->hparams;
  const sortformer::SortformerDiarizer& d = *m->diarizer;
  const sortformer::SortformerHParams& dh = d.hparams;

  int32_t n_mels = 0, n_frames = 0;
  std::vector<float> features;
  transcribe_status st = m->diarizer_mel->compute(samples, static_cast<size_t>(n_samples), features, n_mels, n_frames, 0, 0);
  if (st != TRANSCRIBE_OK) return st;

  // The diarizer's chunks are the encoder's cache-aware chunks, from the file's raw numbers.
  sortformer::SortformerStreamSettings settings = sortformer::stream_presets(dh, 0);
  // The chunk length and the three mel-frame sizes below are the ones multitalker_chunks builds
  // on, so that diarizer frame H·t marks the start of encoder chunk t. Changing one side alone
  // would shift the activities against the audio.
  settings.chunk_len = hp.att_context_right + 1;
  settings.lc = 0;
  settings.rc = 0;
  settings.fifo_len = 188;
  settings.spkcache_len = 188;
  settings.update_period = 188;
  settings.first_chunk_frames = hp.sampling_frames_first + hp.subsampling_factor * hp.att_context_right;
  settings.chunk_overlap_frames = hp.pre_encode_cache_size;
  settings.drop_frames = hp.drop_extra_pre_encoded;
  const int64_t t_diar = now_us();
  {
    MtDumpScope dump_scope("mt.diar");
    st = sortformer::run_streaming(&s->diarizer_stream, d, m->backend_name.c_str(), s, settings, features.data(),
                                   n_mels, n_frames);
  }
  if (st != TRANSCRIBE_OK) return st;
  const int64_t diar_us = now_us() - t_diar;
  s->diarize_us = diar_us;
  const int32_t S = dh.max_speakers;
  const int32_t sub = dh.subsampling_factor < 1 ? 8 : dh.subsampling_factor;
  // Rounds up to count a partial last frame, then caps at what the diarizer produced: 100 mel
  // frames with a factor of 8 give (100 + 7) / 8 = 13, or fewer if out_len is smaller. The sum is
  // done in 64 bits so it cannot overflow.
  const int32_t T_d = static_cast<int32_t>(
      std::min<int64_t>((int64_t{n_frames} + sub - 1) / sub, s->diarizer_stream.out_len));
  // A reference into the session's diarizer state, used until the speaker segments are appended,
  // so that state must not be reset or rerun before then.
  const std::vector<float>& probs = s->diarizer_stream.out_probs;
  dump_rows("mt.diar.probs", probs.data(), T_d, S, "diarize");

  const std::vector<int32_t> active = active_speakers(probs, T_d, S, kMtThreshold);
  s->reset_result();
  // Silence is a success with an empty result. The kind is none whatever the caller asked for, and
  // the time spent on diarizing is still reported as encoding.
  if (active.empty()) {
    s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s->mel_us = 0;
    s->decode_us = 0;
    s->encode_us = diar_us;
    s->has_result = true;
    return TRANSCRIBE_OK;
  }
  // Milliseconds per diarizer frame: a hop of 1280 samples at 16000 Hz gives 80. The speaker
  // passes get it cut to whole milliseconds, while the speaker segments use the exact value.
  const double J = static_cast<double>(dh.frame_hop) * 1000.0 / static_cast<double>(dh.sample_rate);
  const MultitalkerInput in{.probs = &probs,
                            .n_frames = T_d,
                            .n_speakers = S,
                            .active = &active,
                            .kernels = kernels,
                            .frame_ms = static_cast<int32_t>(J)};
  std::vector<SpeakerResult> results;
  MtTimes times;
  if (getenv_nonempty(kEnvMultitalkerOffline) != nullptr) {
    st = mt_offline(s, m, samples, n_samples, params, in, &times, &results);
  } else {
    st = run_multitalker_stream(s, m, samples, n_samples, params, in, &results, &times.mel_us, &times.encode_us,
                                &times.decode_us);
  }
  // Cleared before the status check, so a failed run leaves no single speaker's result behind in
  // the session.
  s->reset_result();
  if (st != TRANSCRIBE_OK) return st;

  UtteranceResult merged;
  merge_speaker_results(results, &merged);
  s->tokens = std::move(merged.tokens);
  s->words = std::move(merged.words);
  s->segments = std::move(merged.segments);
  s->text = std::move(merged.text);
  s->raw_text = std::move(merged.raw_text);
  // Added after the merged lists have been moved in, since those assignments replace what the
  // session held. These segments come from the probabilities, not from the transcripts.
  sortformer::append_speaker_segments(s, probs.data(), T_d, S, J, kMtThreshold);
  // Automatic means the finest kind the model offers. The passes kept their detail, so coarser
  // kinds are made by removal: each list that is dropped also has the ranges pointing into it
  // zeroed, or words and segments would index entries that no longer exist. With none, the
  // segments remain but lose their times.
  const int32_t kind =
      params->timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? m->capabilities.max_timestamp_kind : params->timestamps;
  if (kind == TRANSCRIBE_TIMESTAMPS_WORD) {
    s->tokens.clear();
    for (WordResult& w : s->words) w.first_token = w.n_tokens = 0;
    for (SegmentResult& g : s->segments) g.first_token = g.n_tokens = 0;
  } else if (kind == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
    s->tokens.clear();
    s->words.clear();
    for (SegmentResult& g : s->segments) g.first_word = g.n_words = g.first_token = g.n_tokens = 0;
  } else if (kind == TRANSCRIBE_TIMESTAMPS_NONE) {
    s->tokens.clear();
    s->words.clear();
    for (SegmentResult& g : s->segments) g.t0_ms = g.t1_ms = g.first_word = g.n_words = g.first_token = g.n_tokens = 0;
  }
  transcribe_log(TRANSCRIBE_LOG_DEBUG,
                 "multitalker: %zu speakers, diarizer %.1f ms, speaker encoders %.1f ms, decoding %.1f ms",
                 active.size(), diar_us / 1e3, times.encode_us / 1e3, times.decode_us / 1e3);
  s->mel_us = times.mel_us;
  // Diarizing counts as encoding in the totals; diarize_us reports the same time separately and
  // must not be added again.
  s->encode_us = times.encode_us + diar_us;
  s->decode_us = times.decode_us;
  s->timestamp_kind = kind;
  s->has_result = true;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
