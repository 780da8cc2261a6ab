#include "managers/transcription/long_recording.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace velto::transcription {
namespace {

constexpr size_t kRate = 16000;

// A recording described by stretches of (seconds, level): speech is a loud tone, a pause silence.
struct Stretch {
  double seconds;
  float level;
};

std::vector<float> recording(std::initializer_list<Stretch> stretches) {
  std::vector<float> out;
  for (const Stretch& s : stretches) {
    const size_t n = static_cast<size_t>(s.seconds * kRate);
    for (size_t i = 0; i < n; ++i) out.push_back(i % 2 ? -s.level : s.level);
  }
  return out;
}

constexpr float kSpeech = 0.3f, kPause = 0.0f;

// Speech of `speech` seconds and a pause of `pause` seconds, `count` times.
std::vector<float> sentences(int count, double speech, double pause) {
  std::vector<float> out;
  for (int i = 0; i < count; ++i) {
    const std::vector<float> one = recording({{speech, kSpeech}, {pause, kPause}});
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

struct Case {
  const char* what;
  std::vector<float> samples;
  double max_seconds;
  std::vector<Piece> expected;
};

size_t at(double seconds) { return static_cast<size_t>(seconds * kRate); }

TEST(LongRecording, APieceForEachStretchOfSpeechCutInThePausesBetweenThem) {
  const std::vector<float> forty = sentences(10, 3.0, 1.0);
  std::vector<Piece> sentence_pieces;
  // Pauses from 3 to 4 s, 7 to 8 s, ...: each piece ends half-way through the pause after its
  // sentence (the regions carry 200 ms of margin either side, so the middle is at 3.5 s and so on).
  for (int i = 0; i < 10; ++i)
    sentence_pieces.push_back({i == 0 ? 0 : at(4.0 * i - 0.5), at(i == 9 ? 40.0 : 4.0 * i + 3.5)});
  const std::vector<Case> cases{
      {"no longer than the bound", sentences(2, 3.0, 1.0), 8.0, {{0, at(8.0)}}},
      {"no bound", forty, 0.0, {{0, forty.size()}}},
      {"sentences with pauses", forty, 10.0, sentence_pieces},
      // A run of speech longer than the bound, its loudness even: cut at the bound.
      {"a long run of speech", recording({{40.0, kSpeech}}), 30.0, {{0, at(30.0)}, {at(30.0), at(40.0)}}},
      // One quieter frame in the last half of the bound: cut before it.
      {"a dip in a long run",
       recording({{20.0, kSpeech}, {0.03, 0.1f}, {19.97, kSpeech}}),
       30.0,
       {{0, at(20.0)}, {at(20.0), at(40.0)}}},
      // A word too short for a meeting's region is still a stretch of speech of its own.
      {"a short word between sentences",
       recording({{3.0, kSpeech}, {1.0, kPause}, {0.2, kSpeech}, {1.0, kPause}, {3.0, kSpeech}}),
       5.0,
       {{0, at(3.5)}, {at(3.5), at(4.7)}, {at(4.7), at(8.2)}}},
      // Speech without a pause, longer than the bound: cut at the bound.
      {"a run longer than the bound",
       recording({{20.0, kSpeech}}),
       8.0,
       {{0, at(8.0)}, {at(8.0), at(16.0)}, {at(16.0), at(20.0)}}},
      {"silence", recording({{20.0, kPause}}), 8.0, {{0, at(8.0)}, {at(8.0), at(16.0)}, {at(16.0), at(20.0)}}},
      // The pause between two sentences is 20 s: its halves are cut at the bound too.
      {"a long pause",
       recording({{2.0, kSpeech}, {20.0, kPause}, {2.0, kSpeech}}),
       8.0,
       {{0, at(8.0)}, {at(8.0), at(12.0)}, {at(12.0), at(20.0)}, {at(20.0), at(24.0)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Piece> got = plan_pieces(c.samples, at(c.max_seconds));
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      // Within two frames (60 ms) of where it is expected: cuts fall on the 30-ms frames.
      EXPECT_NEAR(static_cast<double>(got[i].start), static_cast<double>(c.expected[i].start), 960.0);
      EXPECT_NEAR(static_cast<double>(got[i].end), static_cast<double>(c.expected[i].end), 960.0);
    }
  }
}

TEST(LongRecording, PiecesCoverEverySampleWithinTheBound) {
  // Uneven sentences and pauses, some pauses too short to part two regions.
  std::vector<float> samples;
  for (int i = 0; i < 40; ++i) {
    const std::vector<float> one = recording({{1.0 + (i % 5) * 0.7, kSpeech}, {0.3 + (i % 3) * 0.6, kPause}});
    samples.insert(samples.end(), one.begin(), one.end());
  }
  for (const double bound : {6.0, 10.0, 30.0, 100.0}) {
    SCOPED_TRACE(bound);
    const std::vector<Piece> pieces = plan_pieces(samples, at(bound));
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front().start, 0u);
    EXPECT_EQ(pieces.back().end, samples.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LT(pieces[i].start, pieces[i].end);
      EXPECT_LE(pieces[i].end - pieces[i].start, at(bound));
      if (i > 0) EXPECT_EQ(pieces[i].start, pieces[i - 1].end);
      // Each cut is in a pause, where every region (at most 8 s) fits the bound; at 6 s some
      // regions are cut at the bound.
      if (bound >= 10.0 && i + 1 < pieces.size()) EXPECT_EQ(samples[pieces[i].end], kPause) << pieces[i].end;
    }
  }
}

TEST(LongRecording, MillisecondsBecomeSamplesAt16kHz) {
  EXPECT_EQ(samples_of_ms(400000), 6400000u);
  EXPECT_EQ(samples_of_ms(0), 0u);
  EXPECT_EQ(samples_of_ms(-5), 0u);
}

}  // namespace
}  // namespace velto::transcription
