/*
 * Plans the mel windows of a streaming pass and folds each chunk's network output into a state
 * carried to the next chunk. Settings are resolved first and drive both the window plan and the
 * later updates. The state has to be reset before its first update, which sizes the silence mean.
 * After that, a chunk's own frames enter the FIFO, the oldest FIFO frames move on to the speaker
 * cache, and a cache grown past its limit is compressed at once. Embedding and probability rows
 * are frame-major and move together, so row t of one belongs to row t of the other.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/models/sortformer/names.h"
#include "engine/models/sortformer/stream.h"

namespace transcribe::sortformer {
namespace {

constexpr float kSortformerLn2 = 0.6931472f;
// Marks a speaker-frame pair as out of the running. Finite bonuses and boosts leave it at minus
// infinity, so the slot selection can still recognise it by an equality test.
constexpr float kSortformerNegInf = -std::numeric_limits<float>::infinity();
constexpr float kSortformerPosInf = std::numeric_limits<float>::infinity();

// A row has no left context, so applying a preset keeps the lc that was set before.
struct SortformerNamedPreset {
  const char* name;
  int32_t chunk_len, rc, fifo_len, spkcache_len, update_period;
};
// Preset numbers 1 to 3 are the first three rows; "small" is reachable through the environment
// only.
constexpr SortformerNamedPreset kSortformerPresets[] = {
    {"very_high_latency", 340, 40, 40, 188, 300},
    {"high_latency", 124, 1, 124, 188, 124},
    {"low_latency", 6, 7, 188, 188, 144},
    {"small", 20, 1, 10, 24, 20},
};

void sortformer_apply_preset(const SortformerNamedPreset& p, SortformerStreamSettings* st) {
  st->chunk_len = p.chunk_len;
  st->rc = p.rc;
  st->fifo_len = p.fifo_len;
  st->spkcache_len = p.spkcache_len;
  st->update_period = p.update_period;
}

// A base-10 integer with leading white space and a sign; text after the digits is ignored.
// The field changes only when at least one digit was read.
void sortformer_env_int(const char* name, int32_t* field) {
  const char* v = getenv_nonempty(name);
  if (v == nullptr) return;
  char* end = nullptr;
  // strtol sets errno only on failure, so an old ERANGE left here would reject a good value.
  errno = 0;
  const long parsed = std::strtol(v, &end, 10);
  // A number too large for long leaves the field alone, while one that fits long but not int32_t
  // is clamped by the next statement.
  if (end == v || errno == ERANGE) return;
  *field = static_cast<int32_t>(std::clamp<long>(parsed, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()));
}

// Positions and counts are in rows, not floats. A count of zero or less appends nothing, so a
// chunk that is all context needs no special case in the caller.
void sortformer_append_rows(std::vector<float>* dst, const float* src, int64_t first_row, int64_t rows,
                            int64_t width) {
  if (rows <= 0 || width <= 0) return;
  dst->insert(dst->end(), src + first_row * width, src + (first_row + rows) * width);
}

// Frame-major f x S scores of the cache probabilities (steps 2 to 5 of the compression).
std::vector<float> sortformer_cache_scores(const SortformerStreamState& s, const SortformerStreamSettings& st,
                                           int32_t f, int32_t S, float n) {
  std::vector<float> scores(static_cast<size_t>(f) * static_cast<size_t>(std::max(S, 0)), 0.0f);
  if (S < 1 || f < 1) return scores;
  const float* p = s.cache_probs.data();
  const float floor = st.score_floor;
  for (int32_t t = 0; t < f; ++t) {
    // The base sums log(1 - p) over all speakers, and the score then takes the speaker's own term
    // back out. What remains is log p plus the others' log(1 - p) plus ln 2, so overlap lowers a
    // score: {.95, 0} gives speaker 0 about 0.64, while {.7, .7} gives both about -0.87. The floor
    // keeps the logarithms finite at probabilities of 0 and 1.
    float base = 0.0f;
    for (int32_t j = 0; j < S; ++j) base += std::log(std::max(1.0f - p[t * S + j], floor));
    for (int32_t j = 0; j < S; ++j) {
      const float pj = p[t * S + j];
      float score = base + std::log(std::max(pj, floor)) - std::log(std::max(1.0f - pj, floor)) + kSortformerLn2;
      if (pj <= 0.5f) score = kSortformerNegInf;
      scores[static_cast<size_t>(t) * S + j] = score;
    }
  }
  // With n = 44 and a fraction of 0.5 the quota is 22 frames. A negative n gives a negative quota,
  // which every speaker meets.
  const auto quota = static_cast<int64_t>(std::floor(st.positive_quota_fraction * n));
  for (int32_t j = 0; j < S; ++j) {
    int64_t positive = 0;
    for (int32_t t = 0; t < f; ++t) positive += scores[static_cast<size_t>(t) * S + j] > 0.0f ? 1 : 0;
    // A speaker short of good frames keeps its overlapped ones as candidates; otherwise its share
    // of the cache could run empty.
    if (positive < quota) continue;
    for (int32_t t = 0; t < f; ++t) {
      float& score = scores[static_cast<size_t>(t) * S + j];
      if (p[t * S + j] > 0.5f && score <= 0.0f) score = kSortformerNegInf;
    }
  }
  const int32_t Q = st.spkcache_len;
  // Compression leaves exactly Q frames, so after the first one the rows from Q on are those added
  // since. The bonus comes after the quota count, which it must not influence, and before the
  // boosts, whose ranking it should affect.
  if (st.recent_bonus > 0.0f && f > Q) {
    for (int32_t t = std::max(Q, 0); t < f; ++t) {
      for (int32_t j = 0; j < S; ++j) scores[static_cast<size_t>(t) * S + j] += st.recent_bonus;
    }
  }
  return scores;
}

void sortformer_dump_compression(const SortformerStreamState& s, int32_t f, int32_t S,
                                 const std::vector<float>& frame_idx, const std::vector<float>& disabled,
                                 const std::vector<float>& new_probs) {
  if (!dump_enabled() || getenv_nonempty(names::kEnvCompressDump) == nullptr) return;
  char name[64];
  const auto Q = static_cast<int64_t>(frame_idx.size());
  std::snprintf(name, sizeof name, names::kDumpCompressInputPreds, s.compress_count);
  dump_rows(name, s.cache_probs.data(), f, S, names::kDumpScopeCompress);
  std::snprintf(name, sizeof name, names::kDumpCompressFrameIdx, s.compress_count);
  dump_host_f32(name, frame_idx.data(), Q, &Q, 1, names::kDumpScopeCompress);
  std::snprintf(name, sizeof name, names::kDumpCompressIsDisabled, s.compress_count);
  dump_host_f32(name, disabled.data(), Q, &Q, 1, names::kDumpScopeCompress);
  std::snprintf(name, sizeof name, names::kDumpCompressSpkcachePreds, s.compress_count);
  dump_rows(name, new_probs.data(), Q, S, names::kDumpScopeCompress);
}

}  // namespace

// Later sources win: file values, numbered preset, named preset, then single fields. Preset 2 with
// a FIFO override of 50 keeps chunk length 124 but gets FIFO length 50.
SortformerStreamSettings stream_presets(const SortformerHParams& hp, int32_t preset) {
  SortformerStreamSettings st;
  st.chunk_len = hp.chunk_len > 0 ? hp.chunk_len : 188;
  // Zero is a real setting here, sending every frame straight on to the cache, so it has no
  // fallback like its neighbours.
  st.fifo_len = hp.fifo_len;
  st.spkcache_len = hp.spkcache_len > 0 ? hp.spkcache_len : 188;
  st.update_period = hp.spkcache_update_period > 0 ? hp.spkcache_update_period : 188;
  if (preset >= 1 && preset <= 3) sortformer_apply_preset(kSortformerPresets[preset - 1], &st);
  if (const char* name = getenv_nonempty(names::kEnvPreset); name != nullptr) {
    for (const SortformerNamedPreset& p : kSortformerPresets) {
      if (std::strcmp(p.name, name) == 0) sortformer_apply_preset(p, &st);
    }
  }
  sortformer_env_int(names::kEnvChunkLen, &st.chunk_len);
  sortformer_env_int(names::kEnvFifoLen, &st.fifo_len);
  sortformer_env_int(names::kEnvSpkcacheLen, &st.spkcache_len);
  sortformer_env_int(names::kEnvUpdatePeriod, &st.update_period);
  sortformer_env_int(names::kEnvRc, &st.rc);
  sortformer_env_int(names::kEnvLc, &st.lc);
  return st;
}

std::vector<ChunkWindow> chunk_windows(const SortformerStreamSettings& st, int32_t sub, int64_t n_mel) {
  std::vector<ChunkWindow> out;
  // A step of at least one mel frame is what makes the loop below advance and end.
  if (sub < 1 || st.chunk_len < 1) return out;
  const int64_t step = static_cast<int64_t>(st.chunk_len) * sub;
  for (int64_t l = 0; l < n_mel;) {
    ChunkWindow c;
    if (st.first_chunk_frames < 1) {
      const int64_t e = std::min(n_mel, l + step);
      // Context is cut to the frames that exist. For 3100 frames, factor 8 and chunk length 188,
      // the second chunk owns [1504, 3008) and reads [1496, 3016).
      const int64_t L = std::clamp<int64_t>(static_cast<int64_t>(st.lc) * sub, 0, l);
      const int64_t R = std::clamp<int64_t>(static_cast<int64_t>(st.rc) * sub, 0, n_mel - e);
      c.begin = l - L;
      c.end = e + R;
      c.lc_e = static_cast<int32_t>((L + sub / 2) / sub);
      // Right context cut short by the end of the recording can be a fraction of an encoder frame
      // and is rounded up: 4 mel frames at factor 8 count as 1.
      c.rc_e = static_cast<int32_t>((R + sub - 1) / sub);
      c.next = e;
    } else if (out.empty()) {
      c.begin = 0;
      c.end = std::min<int64_t>(n_mel, st.first_chunk_frames);
      c.next = c.end;
    } else {
      // Only the start moves back; the advance still counts from l. With l = 100, a step of 80 and
      // an overlap of 24, the window is [76, 180) and the next chunk starts at 180.
      c.begin = std::max<int64_t>(0, l - std::max(st.chunk_overlap_frames, 0));
      c.end = std::min(n_mel, l + step);
      c.drop = st.drop_frames;
      c.next = c.end;
    }
    out.push_back(c);
    l = c.next;
  }
  return out;
}

// The positional tables and scratch buffers are left as they are. The silence mean needs its D
// entries from the start, since updates and compression index it without resizing.
void reset_stream_state(SortformerStreamState* s, int32_t D) {
  s->cache_emb.clear();
  s->cache_probs.clear();
  s->cache_len = 0;
  s->cache_probs_valid = false;
  s->fifo_emb.clear();
  s->fifo_probs.clear();
  s->fifo_len = 0;
  s->silence_mean.assign(static_cast<size_t>(std::max(D, 0)), 0.0f);
  s->silence_count = 0;
  s->out_probs.clear();
  s->out_len = 0;
  s->compress_count = 0;
  s->chunk_inputs.clear();
  s->chunk_us.clear();
}

void update_stream_state(SortformerStreamState* s, const SortformerStreamSettings& st, const float* chunk, int32_t w,
                         const float* probs, int32_t lc_e, int32_t rc_e, int32_t S, int32_t D) {
  const int32_t k = w - lc_e - rc_e;
  if (k < 0) return;
  // These are the lengths the network saw, and they locate rows in `probs`: c cache rows, q0 FIFO
  // rows, then the chunk. They stay fixed while the state's own lengths change below.
  const int32_t c = s->cache_len, q0 = s->fifo_len;
  // Fresh predictions of the FIFO frames, then the chunk's own frames join the FIFO.
  s->fifo_probs.assign(probs + static_cast<int64_t>(c) * S, probs + static_cast<int64_t>(c + q0) * S);
  sortformer_append_rows(&s->fifo_emb, chunk, lc_e, k, D);
  sortformer_append_rows(&s->fifo_probs, probs, c + q0 + lc_e, k, S);
  s->fifo_len = q0 + k;
  const int32_t q = s->fifo_len;
  if (q > st.fifo_len) {
    // With FIFO length 2, period 3 and 4 frames held, 3 move; with length 1, period 2 and 5 held,
    // 4 move. The outer minimum stops a long period from taking more than there is.
    const int32_t m = std::min(q, std::max(q - st.fifo_len, st.update_period));
    if (m > 0) {
      int64_t silent = 0;
      std::vector<double> sums(static_cast<size_t>(D), 0.0);
      for (int32_t t = 0; t < m; ++t) {
        const float* p = s->fifo_probs.data() + static_cast<int64_t>(t) * S;
        if (std::accumulate(p, p + S, 0.0f) >= st.silence_threshold) continue;
        ++silent;
        const float* e = s->fifo_emb.data() + static_cast<int64_t>(t) * D;
        for (int32_t d = 0; d < D; ++d) sums[static_cast<size_t>(d)] += e[d];
      }
      if (silent > 0) {
        // The old mean counts with the number of frames behind it: a mean of 3 over 2 frames
        // joined by silent frames 9 and 10 becomes (9 + 10 + 3 x 2) / 4 = 6.25. Frames are counted
        // as they leave the FIFO, so none counts twice.
        const int64_t n0 = s->silence_count, n1 = n0 + silent;
        for (int32_t d = 0; d < D; ++d) {
          float& mean = s->silence_mean[static_cast<size_t>(d)];
          mean = static_cast<float>((sums[static_cast<size_t>(d)] + static_cast<double>(mean) * n0) /
                                    static_cast<double>(std::max<int64_t>(n1, 1)));
        }
        s->silence_count = n1;
      }
      const auto emb_end = s->fifo_emb.begin() + static_cast<int64_t>(m) * D;
      const auto prob_end = s->fifo_probs.begin() + static_cast<int64_t>(m) * S;
      s->cache_emb.insert(s->cache_emb.end(), s->fifo_emb.begin(), emb_end);
      // Copied before the erase, because the rows may be needed below both to extend the cache
      // probabilities and to build them for the first time.
      std::vector<float> popped_probs(s->fifo_probs.begin(), prob_end);
      s->fifo_emb.erase(s->fifo_emb.begin(), emb_end);
      s->fifo_probs.erase(s->fifo_probs.begin(), prob_end);
      s->fifo_len = q - m;
      s->cache_len = c + m;
      if (s->cache_probs_valid) s->cache_probs.insert(s->cache_probs.end(), popped_probs.begin(), popped_probs.end());
      if (s->cache_len > st.spkcache_len) {
        if (!s->cache_probs_valid) {
          // Until the first overflow no cache probabilities are stored, so this step's predictions
          // for the c old cache frames supply them. From then on the stored rows are kept and not
          // refreshed by later predictions.
          s->cache_probs.assign(probs, probs + static_cast<int64_t>(c) * S);
          s->cache_probs.insert(s->cache_probs.end(), popped_probs.begin(), popped_probs.end());
          s->cache_probs_valid = true;
        }
        compress_speaker_cache(s, st, S, D);
      }
    }
  }
  // Output is fixed when a frame first arrives; later FIFO predictions for the same frame do not
  // change it.
  sortformer_append_rows(&s->out_probs, probs, c + q0 + lc_e, k, S);
  s->out_len += k;
}

void boost_topk_scores(std::vector<float>* scores, int32_t n_frames, int32_t S, int32_t k, float scale) {
  if (k <= 0 || n_frames <= 0) return;
  const int32_t take = std::min(k, n_frames);
  std::vector<int32_t> order(static_cast<size_t>(n_frames));
  for (int32_t j = 0; j < S; ++j) {
    std::iota(order.begin(), order.end(), 0);
    auto at = [&](int32_t t) { return (*scores)[static_cast<size_t>(t) * S + j]; };
    // The sort finishes before any score of this speaker is changed, since the comparison reads
    // the live scores.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return at(a) > at(b); });
    for (int32_t i = 0; i < take; ++i) (*scores)[static_cast<size_t>(order[i]) * S + j] += scale * kSortformerLn2;
  }
}

void compress_speaker_cache(SortformerStreamState* s, const SortformerStreamSettings& st, int32_t S, int32_t D) {
  const int32_t f = s->cache_len, Q = st.spkcache_len;
  const int32_t Ks = std::max(st.silence_slots_per_speaker, 0);
  if (Q < 0 || S < 0) return;
  // The frames each speaker can count on after its silence slots: Q 188, S 4 and 3 slots give 47 -
  // 3 = 44, hence boosts for 33 and 66 frames. It may be negative, and then neither boost does
  // anything.
  const float n = static_cast<float>(S > 0 ? Q / S - Ks : -Ks);
  std::vector<float> scores = sortformer_cache_scores(*s, st, f, S, n);
  // The second call ranks the already boosted scores, so a frame picked by both gains 3 ln 2 in
  // total.
  boost_topk_scores(&scores, f, S, static_cast<int32_t>(std::floor(st.double_boost_fraction * n)), 2.0f);
  boost_topk_scores(&scores, f, S, static_cast<int32_t>(std::floor(st.single_boost_fraction * n)), 1.0f);

  // Speaker-major flattened pairs, each speaker's silence frames after its real ones.
  const int64_t per = static_cast<int64_t>(f) + Ks;
  const int64_t total = per * S;
  // Entries that no real frame overwrites stay at plus infinity, so silence pairs are chosen ahead
  // of all real frames.
  std::vector<float> flat(static_cast<size_t>(total), kSortformerPosInf);
  for (int32_t j = 0; j < S; ++j) {
    for (int32_t t = 0; t < f; ++t) flat[static_cast<size_t>(j * per + t)] = scores[static_cast<size_t>(t) * S + j];
  }
  std::vector<int64_t> order(static_cast<size_t>(total));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return flat[static_cast<size_t>(a)] > flat[static_cast<size_t>(b)]; });
  const int64_t K = std::min<int64_t>(total, Q);
  std::vector<int64_t> slots(static_cast<size_t>(Q), st.empty_slot_index);
  for (int64_t i = 0; i < K; ++i) {
    const int64_t z = order[static_cast<size_t>(i)];
    if (flat[static_cast<size_t>(z)] != kSortformerNegInf) slots[static_cast<size_t>(i)] = z;
  }
  // Sorting by pair index turns the ranking back into speaker order, then time order. A frame
  // chosen for two speakers takes two slots.
  std::sort(slots.begin(), slots.end());

  std::vector<float> frame_idx(static_cast<size_t>(Q)), disabled(static_cast<size_t>(Q));
  std::vector<float> new_emb(static_cast<size_t>(Q) * D), new_probs(static_cast<size_t>(Q) * S, 0.0f);
  for (int32_t i = 0; i < Q; ++i) {
    const int64_t z = slots[static_cast<size_t>(i)];
    // With 8 frames and one silence slot, per is 9: pair 11 is speaker 1's frame 2, and pair 8 is
    // speaker 0's silence slot.
    const int64_t frame = per > 0 ? z % per : 0;
    const bool off = z == st.empty_slot_index || frame >= f;
    disabled[static_cast<size_t>(i)] = off ? 1.0f : 0.0f;
    frame_idx[static_cast<size_t>(i)] = off ? 0.0f : static_cast<float>(frame);
    float* emb = new_emb.data() + static_cast<int64_t>(i) * D;
    if (off) {
      // The probabilities of such a slot stay zero, and the embedding is all zeros if no silent
      // frame has been seen yet.
      std::copy_n(s->silence_mean.data(), D, emb);
      continue;
    }
    std::copy_n(s->cache_emb.data() + frame * D, D, emb);
    std::copy_n(s->cache_probs.data() + frame * S, S, new_probs.data() + static_cast<int64_t>(i) * S);
  }
  // Has to run before the lines below, as it reads the uncompressed probabilities and the old
  // count.
  sortformer_dump_compression(*s, f, S, frame_idx, disabled, new_probs);
  ++s->compress_count;
  s->cache_emb = std::move(new_emb);
  s->cache_probs = std::move(new_probs);
  s->cache_len = Q;
}

void append_speaker_segments(transcribe_session* session, const float* probs, int32_t n_frames, int32_t S,
                             double ms_per_frame, float threshold) {
  if (session == nullptr || probs == nullptr || n_frames < 1 || S < 1) return;
  for (int32_t j = 0; j < S; ++j) {
    int32_t open = -1;
    // The extra step at t = n_frames reads no probability and counts as inactive, which closes a
    // run that lasts to the final frame.
    for (int32_t t = 0; t <= n_frames; ++t) {
      const bool active = t < n_frames && probs[static_cast<int64_t>(t) * S + j] > threshold;
      if (active && open < 0) open = t;
      if (active || open < 0) continue;
      SpeakerSegmentResult seg;
      seg.t0_ms = std::llround(ms_per_frame * open);
      // The end is the start of the first inactive frame. At 62.5 ms, a run over frames 1 and 2
      // spans 62.5 to 187.5 and is rounded to 63 and 188.
      seg.t1_ms = std::llround(ms_per_frame * t);
      seg.speaker_id = j + 1;
      seg.p = std::numeric_limits<float>::quiet_NaN();
      session->speaker_segments.push_back(seg);
      open = -1;
    }
  }
}

}  // namespace transcribe::sortformer
