// The streaming pass's host arithmetic on scripted numbers: settings and presets, chunk
// windows, the state update, the speaker-cache compression and speaker segments.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/model.h"
#include "engine/models/sortformer/stream.h"
#include "engine/testing/case_names.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"

namespace {

using namespace transcribe::sortformer;

// Sets the variables for the test's lifetime and clears every other streaming override; what
// was there before comes back after.
class ScopedSortformerEnv {
 public:
  explicit ScopedSortformerEnv(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const char* name : kNames) {
      const char* value = nullptr;
      for (const auto& [set, to] : vars) {
        if (std::string_view(set) == name) value = to;
      }
      guards_.emplace_back(name, value);
    }
  }

 private:
  static constexpr const char* kNames[] = {
      "TRANSCRIBE_SORTFORMER_STREAM_PRESET",      "TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN",
      "TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN",    "TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN",
      "TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "TRANSCRIBE_SORTFORMER_STREAM_RC",
      "TRANSCRIBE_SORTFORMER_STREAM_LC"};
  std::list<velto::engine_testing::ScopedEnv> guards_;  // a list: the guards can neither move nor copy
};

SortformerHParams file_defaults(int32_t chunk, int32_t fifo, int32_t cache, int32_t period) {
  SortformerHParams hp;
  hp.chunk_len = chunk;
  hp.fifo_len = fifo;
  hp.spkcache_len = cache;
  hp.spkcache_update_period = period;
  return hp;
}

struct PresetCase {
  const char* what;
  SortformerHParams file;
  int32_t preset;
  std::vector<std::pair<const char*, const char*>> env;
  // chunk, lc, rc, fifo, cache, period
  int32_t want[6];
};

class SortformerPresets : public ::testing::TestWithParam<PresetCase> {};

TEST_P(SortformerPresets, GiveTheStatedFields) {
  const PresetCase& c = GetParam();
  ScopedSortformerEnv env(c.env);
  const SortformerStreamSettings s = stream_presets(c.file, c.preset);
  const int32_t got[6] = {s.chunk_len, s.lc, s.rc, s.fifo_len, s.spkcache_len, s.update_period};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], c.want[i]) << c.what << " field " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SortformerPresets,
    ::testing::Values(
        PresetCase{"file values", file_defaults(100, 50, 120, 60), 0, {}, {100, 1, 1, 50, 120, 60}},
        PresetCase{"zeros fall back, fifo stays 0", file_defaults(0, 0, 0, 0), 0, {}, {188, 1, 1, 0, 188, 188}},
        PresetCase{"preset 1", file_defaults(100, 50, 120, 60), 1, {}, {340, 1, 40, 40, 188, 300}},
        PresetCase{"preset 2", file_defaults(100, 50, 120, 60), 2, {}, {124, 1, 1, 124, 188, 124}},
        PresetCase{"preset 3", file_defaults(100, 50, 120, 60), 3, {}, {6, 1, 7, 188, 188, 144}},
        PresetCase{"preset 4 selects none", file_defaults(100, 50, 120, 60), 4, {}, {100, 1, 1, 50, 120, 60}},
        PresetCase{"small through the environment",
                   file_defaults(100, 50, 120, 60),
                   0,
                   {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small"}},
                   {20, 1, 1, 10, 24, 20}},
        PresetCase{"unknown preset name ignored",
                   file_defaults(100, 50, 120, 60),
                   0,
                   {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "Small"}},
                   {100, 1, 1, 50, 120, 60}},
        PresetCase{"preset 2 with a FIFO override",
                   file_defaults(100, 50, 120, 60),
                   2,
                   {{"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "50"}},
                   {124, 1, 1, 50, 188, 124}},
        PresetCase{"text without digits changes nothing, trailing text ignored",
                   file_defaults(100, 50, 120, 60),
                   0,
                   {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "abc"},
                    {"TRANSCRIBE_SORTFORMER_STREAM_LC", "2x"},
                    {"TRANSCRIBE_SORTFORMER_STREAM_RC", "  -3"}},
                   {100, 2, -3, 50, 120, 60}}),
    velto::engine_testing::CaseWhatName{});

struct WindowRow {
  int64_t begin, end;
  int32_t drop, lc_e, rc_e;
};

TEST(SortformerChunkWindows, StandardModeReadsContextAroundEachChunk) {
  SortformerStreamSettings st;  // chunk 188, lc 1, rc 1
  const std::vector<ChunkWindow> w = chunk_windows(st, 8, 3100);
  const std::vector<WindowRow> want = {
      {0, 1512, 0, 0, 1},     // 1504 own frames plus 8 right
      {1496, 3016, 0, 1, 1},  // 8 left mel frames
      {3000, 3100, 0, 1, 0},  // the short last chunk has no right context
  };
  ASSERT_EQ(w.size(), want.size());
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].begin, want[i].begin) << i;
    EXPECT_EQ(w[i].end, want[i].end) << i;
    EXPECT_EQ(w[i].drop, want[i].drop) << i;
    EXPECT_EQ(w[i].lc_e, want[i].lc_e) << i;
    EXPECT_EQ(w[i].rc_e, want[i].rc_e) << i;
  }
  EXPECT_TRUE(chunk_windows(st, 8, 0).empty());
}

TEST(SortformerChunkWindows, OverlapModeRefeedsFramesAndDrops) {
  SortformerStreamSettings st;
  st.lc = st.rc = 0;
  st.chunk_len = 10;  // 80 mel frames
  st.first_chunk_frames = 100;
  st.chunk_overlap_frames = 24;
  st.drop_frames = 3;
  const std::vector<ChunkWindow> w = chunk_windows(st, 8, 300);
  const std::vector<WindowRow> want = {{0, 100, 0, 0, 0}, {76, 180, 3, 0, 0}, {156, 260, 3, 0, 0},
                                       {236, 300, 3, 0, 0}};
  ASSERT_EQ(w.size(), want.size());
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].begin, want[i].begin) << i;
    EXPECT_EQ(w[i].end, want[i].end) << i;
    EXPECT_EQ(w[i].drop, want[i].drop) << i;
  }
}

// Probabilities of E frames for S speakers, each frame's value given.
std::vector<float> frames_of(const std::vector<std::vector<float>>& rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST(SortformerStateUpdate, MovesFramesThroughTheFifoIntoTheCache) {
  constexpr int32_t S = 2, D = 2;
  SortformerStreamSettings st;
  st.fifo_len = 2;
  st.update_period = 1;
  st.spkcache_len = 10;
  SortformerStreamState s;
  reset_stream_state(&s, D);

  // Chunk of 4 frames: 1 left context, 2 own, 1 right context.
  const std::vector<float> chunk1 = {9, 9, 1, 1, 2, 2, 9, 9};
  const std::vector<float> p1 = frames_of({{.9f, .0f}, {.1f, .8f}, {.0f, .1f}, {.5f, .5f}});
  update_stream_state(&s, st, chunk1.data(), 4, p1.data(), 1, 1, S, D);
  EXPECT_EQ(s.fifo_len, 2);
  EXPECT_EQ(s.cache_len, 0);
  EXPECT_EQ(s.fifo_emb, (std::vector<float>{1, 1, 2, 2}));
  EXPECT_EQ(s.out_probs, frames_of({{.1f, .8f}, {.0f, .1f}}));

  // Next chunk: the input is FIFO (2) + chunk (3 frames, 1 left context). The FIFO's
  // predictions are refreshed, two own frames join, and 2 frames (q - fifo_len) move on to the
  // cache; the first of them (sum 0.05) is silent.
  const std::vector<float> chunk2 = {2, 2, 3, 3, 5, 5};
  const std::vector<float> p2 = frames_of({{.02f, .03f}, {.7f, .1f}, {.4f, .4f}, {.6f, .3f}, {.0f, .9f}});
  update_stream_state(&s, st, chunk2.data(), 3, p2.data(), 1, 0, S, D);
  EXPECT_EQ(s.cache_len, 2);
  EXPECT_EQ(s.cache_emb, (std::vector<float>{1, 1, 2, 2}));
  EXPECT_TRUE(s.cache_probs.empty());  // valid only from the first overflow on
  EXPECT_EQ(s.fifo_len, 2);
  EXPECT_EQ(s.fifo_emb, (std::vector<float>{3, 3, 5, 5}));
  EXPECT_EQ(s.fifo_probs, frames_of({{.6f, .3f}, {.0f, .9f}}));
  EXPECT_EQ(s.silence_count, 1);
  EXPECT_EQ(s.silence_mean, (std::vector<float>{1, 1}));
  EXPECT_EQ(s.out_len, 4);
  EXPECT_EQ(s.out_probs, frames_of({{.1f, .8f}, {.0f, .1f}, {.6f, .3f}, {.0f, .9f}}));
}

// An update period shorter than the chunk moves only part of the FIFO, and the silence mean
// weighs what it held by the silent frames behind it.
TEST(SortformerStateUpdate, PartialMovesWeighTheSilenceMeanByItsFrames) {
  constexpr int32_t S = 1, D = 1;
  SortformerStreamSettings st;
  st.fifo_len = 1;
  st.update_period = 1;
  st.spkcache_len = 10;
  SortformerStreamState s;
  reset_stream_state(&s, D);

  // Three own frames; the FIFO keeps one, so two move on, both silent: mean 3 of 2 frames.
  const std::vector<float> c1 = {2, 4, 9};
  const std::vector<float> p1 = {.1f, .1f, .9f};
  update_stream_state(&s, st, c1.data(), 3, p1.data(), 0, 0, S, D);
  EXPECT_EQ(s.cache_emb, (std::vector<float>{2, 4}));
  EXPECT_EQ(s.fifo_emb, (std::vector<float>{9}));
  EXPECT_EQ(s.silence_count, 2);
  EXPECT_EQ(s.silence_mean, (std::vector<float>{3}));

  // Input: cache (2), FIFO (1, now silent), chunk (3). Three frames move: 9 and 10 silent, 20
  // not; (9 + 10 + 3 x 2) / 4.
  const std::vector<float> c2 = {10, 20, 30};
  const std::vector<float> p2 = {.5f, .5f, .05f, .1f, .9f, .9f};
  update_stream_state(&s, st, c2.data(), 3, p2.data(), 0, 0, S, D);
  EXPECT_EQ(s.cache_emb, (std::vector<float>{2, 4, 9, 10, 20}));
  EXPECT_EQ(s.fifo_emb, (std::vector<float>{30}));
  EXPECT_EQ(s.fifo_probs, (std::vector<float>{.9f}));
  EXPECT_EQ(s.silence_count, 4);
  EXPECT_EQ(s.silence_mean, (std::vector<float>{6.25f}));
  EXPECT_EQ(s.out_probs, (std::vector<float>{.1f, .1f, .9f, .1f, .9f, .9f}));
}

// The frames a chunk moves from the FIFO on to the cache: those past the FIFO's length, at least
// the update period, never more than the FIFO holds; the oldest go first.
TEST(SortformerStateUpdate, PopsAtLeastTheUpdatePeriodOfTheOldestFrames) {
  struct Case {
    const char* what;
    int32_t fifo_len, update_period, own;  // own: the chunk's frames, all into an empty FIFO
    int32_t moved;
  };
  const Case cases[] = {
      {"the update period decides", 2, 3, 4, 3},
      {"the frames past the FIFO's length decide", 1, 2, 5, 4},
      {"both the same", 2, 2, 4, 2},
      {"a period longer than the FIFO moves all of it", 2, 10, 3, 3},
      {"a FIFO within its length keeps every frame", 4, 3, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SortformerStreamSettings st;
    st.fifo_len = c.fifo_len;
    st.update_period = c.update_period;
    st.spkcache_len = 100;
    SortformerStreamState s;
    reset_stream_state(&s, 1);
    std::vector<float> chunk, probs(static_cast<size_t>(c.own), 0.9f);
    for (int32_t t = 0; t < c.own; ++t) chunk.push_back(10.0f + static_cast<float>(t));
    update_stream_state(&s, st, chunk.data(), c.own, probs.data(), 0, 0, 1, 1);
    EXPECT_EQ(s.cache_len, c.moved);
    EXPECT_EQ(s.fifo_len, c.own - c.moved);
    EXPECT_EQ(s.cache_emb, std::vector<float>(chunk.begin(), chunk.begin() + c.moved));
    EXPECT_EQ(s.fifo_emb, std::vector<float>(chunk.begin() + c.moved, chunk.end()));
    EXPECT_EQ(s.out_len, c.own);
  }
}

TEST(SortformerStateUpdate, AChunkShorterThanItsContextContributesNothing) {
  SortformerStreamSettings st;
  SortformerStreamState s;
  reset_stream_state(&s, 1);
  const std::vector<float> chunk = {1};
  const std::vector<float> p = {0.9f};
  update_stream_state(&s, st, chunk.data(), 1, p.data(), 1, 1, 1, 1);
  EXPECT_EQ(s.fifo_len, 0);
  EXPECT_EQ(s.out_len, 0);
  EXPECT_TRUE(s.out_probs.empty());
}

TEST(SortformerStateUpdate, AFifoOfZeroSendsEveryFrameOnAndFirstOverflowCompresses) {
  constexpr int32_t S = 1, D = 1;
  SortformerStreamSettings st;
  st.fifo_len = 0;
  st.update_period = 1;
  st.spkcache_len = 3;
  st.silence_slots_per_speaker = 0;
  SortformerStreamState s;
  reset_stream_state(&s, D);
  const std::vector<float> c1 = {10, 11};
  const std::vector<float> p1 = {0.9f, 0.8f};
  update_stream_state(&s, st, c1.data(), 2, p1.data(), 0, 0, S, D);
  EXPECT_EQ(s.fifo_len, 0);
  EXPECT_EQ(s.cache_len, 2);
  const std::vector<float> c2 = {12, 13};
  // Input: cache (2) + chunk (2); the cache frames' predictions of this step become valid.
  const std::vector<float> p2 = {0.95f, 0.6f, 0.7f, 0.99f};
  update_stream_state(&s, st, c2.data(), 2, p2.data(), 0, 0, S, D);
  EXPECT_TRUE(s.cache_probs_valid);
  EXPECT_EQ(s.compress_count, 1);
  EXPECT_EQ(s.cache_len, 3);
  EXPECT_EQ(s.cache_probs.size(), 3u);
}

// A state whose cache holds `probs` (f frames x S) with embedding value 100 + frame.
SortformerStreamState cache_of(const std::vector<float>& probs, int32_t S, int32_t D) {
  SortformerStreamState s;
  reset_stream_state(&s, D);
  const auto f = static_cast<int32_t>(probs.size() / static_cast<size_t>(S));
  for (int32_t t = 0; t < f; ++t) s.cache_emb.insert(s.cache_emb.end(), static_cast<size_t>(D), 100.0f + t);
  s.cache_probs = probs;
  s.cache_probs_valid = true;
  s.cache_len = f;
  return s;
}

std::vector<float> first_dims(const SortformerStreamState& s, int32_t D) {
  std::vector<float> out;
  for (int32_t i = 0; i < s.cache_len; ++i) out.push_back(s.cache_emb[static_cast<size_t>(i) * D]);
  return out;
}

TEST(SortformerCompression, DefaultSharesKeepSilenceSlotsPerSpeaker) {
  // Q 188, S 4: n 44, so 33 and 66 frames are boosted and 12 silence pairs always win a slot.
  constexpr int32_t S = 4, D = 1, f = 200;
  std::vector<float> probs(static_cast<size_t>(f) * S);
  const std::vector<float> noise = velto::engine_testing::random_values(probs.size(), 5, 0.5f);
  for (size_t i = 0; i < probs.size(); ++i) probs[i] = noise[i] + 0.5f;
  SortformerStreamState s = cache_of(probs, S, D);
  s.silence_mean = {-1.0f};
  SortformerStreamSettings st;
  compress_speaker_cache(&s, st, S, D);
  ASSERT_EQ(s.cache_len, 188);
  int32_t silence = 0;
  for (float v : first_dims(s, D)) silence += v == -1.0f ? 1 : 0;
  EXPECT_GE(silence, 12);
  EXPECT_EQ(s.compress_count, 1);
}

TEST(SortformerCompression, KeepsEachSpeakersBestFramesInSpeakerThenTimeOrder) {
  // S 2, Q 6, one silence slot each: n = 2, quota 1, boosts of the top 1 (x2) and top 3 (x1).
  constexpr int32_t S = 2, D = 1;
  SortformerStreamSettings st;
  st.spkcache_len = 6;
  st.silence_slots_per_speaker = 1;
  st.recent_bonus = 0.0f;
  // Frames 0..7; speaker 0 is confident in 1, 3 and 6, speaker 1 in 2 and 7 (7 less so); frame
  // 5 is shared, which costs both speakers.
  const std::vector<float> probs = frames_of({{.1f, .1f},
                                              {.95f, .0f},
                                              {.0f, .9f},
                                              {.8f, .1f},
                                              {.2f, .2f},
                                              {.7f, .7f},
                                              {.9f, .0f},
                                              {.0f, .6f}});
  SortformerStreamState s = cache_of(probs, S, D);
  s.silence_mean = {-1.0f};
  compress_speaker_cache(&s, st, S, D);
  ASSERT_EQ(s.cache_len, 6);
  // Scores: speaker 0 frames 1 (0.64), 6 (0.59), 3 (0.36), 5 (-0.87); speaker 1 frames 2 (0.59),
  // 7 (0.18), 5 (-0.87). Both reach the quota, so frame 5 is out for both. Boosts: 1 gets 3 ln 2,
  // 6 and 3 ln 2; 2 gets 3 ln 2, 7 ln 2. Six slots: the two silence pairs (+inf), then 1, 2, 6
  // and 3 (3 at 1.06 beats 7 at 0.88).
  const std::vector<float> got = first_dims(s, D);
  // Speaker 0's kept frames in time order, its silence slot, then speaker 1's.
  EXPECT_EQ(got, (std::vector<float>{101, 103, 106, -1, 102, -1}));
  EXPECT_FLOAT_EQ(s.cache_probs[0], 0.95f);
  EXPECT_FLOAT_EQ(s.cache_probs[6], 0.0f);  // a silence slot carries zero probabilities
  EXPECT_FLOAT_EQ(s.cache_probs[7], 0.0f);
}

TEST(SortformerCompression, NoShareDisablesEveryUnboostedFrameAndZeroMeansBeforeSilence) {
  // Q 4, S 2, three silence slots each: n = -1, no boost, quota -1, so every non-positive frame
  // goes; the silence mean is still zeros.
  constexpr int32_t S = 2, D = 2;
  SortformerStreamSettings st;
  st.spkcache_len = 4;
  st.recent_bonus = 0.0f;
  const std::vector<float> probs = frames_of({{.9f, .1f}, {.6f, .6f}, {.1f, .9f}, {.3f, .3f}, {.3f, .2f}});
  SortformerStreamState s = cache_of(probs, S, D);
  compress_speaker_cache(&s, st, S, D);
  ASSERT_EQ(s.cache_len, 4);
  for (float v : s.cache_emb) EXPECT_EQ(v, 0.0f);  // only silence pairs were selected
}

TEST(SortformerCompression, OnlyFramesBeyondTheCacheSizeGetTheRecentBonus) {
  // S 1, Q 2, no silence slots: three equally confident frames. Frame 2 alone lies beyond the
  // cache size; its bonus wins it the double boost, and the tie for the second slot goes to the
  // lower frame.
  SortformerStreamSettings st;
  st.spkcache_len = 2;
  st.silence_slots_per_speaker = 0;
  SortformerStreamState s = cache_of({.9f, .9f, .9f}, 1, 1);
  compress_speaker_cache(&s, st, 1, 1);
  EXPECT_EQ(first_dims(s, 1), (std::vector<float>{100, 102}));
}

TEST(SortformerCompression, TiesKeepTheLowerIndexFirst) {
  std::vector<float> scores = {1.0f, 1.0f, 1.0f, 0.5f};  // 4 frames, 1 speaker, all ties but one
  boost_topk_scores(&scores, 4, 1, 2, 1.0f);
  EXPECT_FLOAT_EQ(scores[0], 1.0f + 0.6931472f);
  EXPECT_FLOAT_EQ(scores[1], 1.0f + 0.6931472f);
  EXPECT_FLOAT_EQ(scores[2], 1.0f);
  EXPECT_FLOAT_EQ(scores[3], 0.5f);
}

struct SegmentCase {
  const char* what;
  std::vector<float> probs;  // frame-major
  int32_t S;
  double ms;
  std::vector<std::vector<int64_t>> want;  // t0, t1, speaker
};

class SortformerSegments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SortformerSegments, FollowActiveRuns) {
  const SegmentCase& c = GetParam();
  transcribe_session session;
  session.speaker_segments.push_back({.t0_ms = 1, .t1_ms = 2, .speaker_id = 9, .p = 0.0f});
  const auto n = static_cast<int32_t>(c.probs.size() / static_cast<size_t>(c.S));
  append_speaker_segments(&session, c.probs.data(), n, c.S, c.ms, 0.5f);
  ASSERT_EQ(session.speaker_segments.size(), c.want.size() + 1) << c.what;
  EXPECT_EQ(session.speaker_segments[0].speaker_id, 9);  // appended after what was there
  for (size_t i = 0; i < c.want.size(); ++i) {
    const auto& seg = session.speaker_segments[i + 1];
    EXPECT_EQ(seg.t0_ms, c.want[i][0]) << c.what << " " << i;
    EXPECT_EQ(seg.t1_ms, c.want[i][1]) << c.what << " " << i;
    EXPECT_EQ(seg.speaker_id, c.want[i][2]) << c.what << " " << i;
    EXPECT_TRUE(std::isnan(seg.p));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SortformerSegments,
    ::testing::Values(SegmentCase{"exactly the threshold is inactive", {.5f, .5f, .5f}, 1, 80.0, {}},
                      SegmentCase{"80 ms frames 2 to 4", {.1f, .2f, .6f, .7f, .8f, .3f}, 1, 80.0, {{160, 400, 1}}},
                      SegmentCase{
                          "62.5 ms rounds halves away from zero", {.1f, .9f, .9f, .1f}, 1, 62.5, {{63, 188, 1}}},
                      SegmentCase{"active in the last frame ends at n", {.1f, .1f, .9f}, 1, 80.0, {{160, 240, 1}}},
                      SegmentCase{"speaker by speaker, not by time",
                                  {.1f, .9f, .9f, .1f, .9f, .9f},
                                  2,
                                  80.0,
                                  {{80, 240, 1}, {0, 80, 2}, {160, 240, 2}}}),
    velto::engine_testing::CaseWhatName{});

}  // namespace
