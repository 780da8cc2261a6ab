#include "managers/transcription/long_recording.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace velto::transcription {
namespace {

constexpr size_t kRate = 16000;

// A recording described by stretches of (seconds, kind): speech is a square wave, noise a
// pseudo-random signal as loud, a pause silence.
enum class Kind { Pause, Speech, Noise, Hum };
struct Stretch {
  double seconds;
  Kind kind;
  float level = 0.3f;
};

std::vector<float> recording(std::initializer_list<Stretch> stretches) {
  std::vector<float> out;
  uint32_t seed = 7;
  for (const Stretch& s : stretches) {
    const size_t n = static_cast<size_t>(s.seconds * kRate + 0.5);
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2.0f * s.level;
      switch (s.kind) {
        case Kind::Pause: out.push_back(0.0f); break;
        case Kind::Speech: out.push_back(i % 2 ? -s.level : s.level); break;
        case Kind::Noise: out.push_back(noise); break;
        case Kind::Hum: out.push_back(0.001f * noise); break;  // below the silence level
      }
    }
  }
  return out;
}

// Hears speech in frames of the square wave; counts what it was asked, and can be told to fail.
class SquareWaveDetector : public audio::VoiceActivityDetector {
 public:
  Result<audio::VadFrame> push(std::span<const float>) override { return audio::VadFrame::Noise(); }
  uint64_t frame_size() const override { return 480; }
  Result<bool> is_speech(std::span<const float> frame) override {
    ++calls;
    if (fails) return make_error("detector failed");
    for (size_t i = 1; i < frame.size(); ++i)
      if (frame[i] != -frame[i - 1] || frame[i] == 0.0f) return false;
    return true;
  }
  void reset() override { ++resets; }
  size_t calls = 0, resets = 0;
  bool fails = false;
};

size_t at(double seconds) { return static_cast<size_t>(seconds * kRate + 0.5); }

struct Case {
  const char* what;
  std::vector<float> samples;
  double max_seconds;
  std::vector<Piece> expected;
  bool detector = true;
};

std::string text_of(const std::vector<Piece>& pieces) {
  std::string out;
  for (const Piece& p : pieces)
    out += "[" + std::to_string(static_cast<double>(p.start) / kRate) + ", " +
           std::to_string(static_cast<double>(p.end) / kRate) + ") ";
  return out;
}

TEST(LongRecording, PiecesAreTheStretchesOfSpeechWithoutTheSilenceAndNoiseAroundThem) {
  constexpr double m = 0.45;  // the margin either side
  const std::vector<Case> cases{
      {"half a minute goes whole, its pauses too",
       recording({{2, Kind::Speech}, {25, Kind::Pause}, {2, Kind::Speech}}),
       400,
       {{0, at(29)}}},
      {"a shorter recording past the bound is cut all the same",
       recording({{2, Kind::Speech}, {6, Kind::Pause}, {2, Kind::Speech}}),
       8,
       {{0, at(2 + m)}, {at(8 - m), at(10)}}},
      {"sentences apart, the silence between them left out",
       recording({{5, Kind::Pause}, {3, Kind::Speech}, {120, Kind::Pause}, {2, Kind::Speech}, {30, Kind::Pause}}),
       400,
       {{at(5 - m), at(8 + m)}, {at(128 - m), at(130 + m)}}},
      {"no bound", recording({{5, Kind::Pause}, {3, Kind::Speech}, {40, Kind::Pause}}), 0, {{at(5 - m), at(8 + m)}}},
      {"pauses under 780 ms stay inside a stretch",
       recording({{3, Kind::Speech}, {0.75, Kind::Pause}, {3, Kind::Speech}, {40, Kind::Pause}}),
       400,
       {{0, at(6.75 + m)}}},
      {"a pause of 810 ms parts two stretches",
       recording({{3, Kind::Speech}, {0.81, Kind::Pause}, {3, Kind::Speech}, {40, Kind::Pause}}),
       400,
       {{0, at(3 + m)}, {at(3 + m), at(6.81 + m)}}},
      {"a short word is a stretch of its own",
       recording({{10, Kind::Pause}, {0.21, Kind::Speech}, {30, Kind::Pause}}),
       400,
       {{at(10 - m), at(10.21 + m)}}},
      {"silence only", recording({{60, Kind::Pause}}), 400, {}},
      {"a hum below the silence level is silence",
       recording({{60, Kind::Hum}, {2, Kind::Speech}, {5, Kind::Hum}}),
       400,
       {{at(60 - m), at(62 + m)}}},
      {"ten minutes of noise, then a sentence",
       recording({{600, Kind::Noise}, {2, Kind::Speech}, {1, Kind::Pause}}),
       400,
       {{at(600 - m), at(602 + m)}}},
      {"noise between sentences",
       recording({{3, Kind::Speech}, {20, Kind::Noise}, {3, Kind::Speech}, {20, Kind::Pause}}),
       400,
       {{0, at(3 + m)}, {at(23 - m), at(26 + m)}}},
      {"noise of 3.3 s goes, but for the margins",
       recording({{3, Kind::Speech}, {3.3, Kind::Noise}, {3, Kind::Speech}, {30, Kind::Pause}}),
       400,
       {{0, at(3 + m)}, {at(6.3 - m), at(9.3 + m)}}},
      {"noise under 3 s stays: the detector may have missed a voice",
       recording({{3, Kind::Speech}, {2.97, Kind::Noise}, {3, Kind::Speech}, {30, Kind::Pause}}),
       400,
       {{0, at(8.97 + m)}}},
      {"a short noise alone stays too",
       recording({{20, Kind::Pause}, {1, Kind::Noise}, {20, Kind::Pause}}),
       400,
       {{at(20 - m), at(21 + m)}}},
      {"without a detector, noise is sound",
       recording({{600, Kind::Noise}, {2, Kind::Speech}, {1, Kind::Pause}}),
       0,
       {{0, at(602 + m)}},
       false},
      {"speech longer than the bound, its loudness even: cut at the bound",
       recording({{40, Kind::Speech}}),
       30,
       {{0, at(30)}, {at(30), at(40)}}},
      {"one quieter frame in the last half of the bound: cut before it",
       recording({{20, Kind::Speech}, {0.03, Kind::Speech, 0.1f}, {19.97, Kind::Speech}}),
       30,
       {{0, at(20)}, {at(20), at(40)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SquareWaveDetector voice;
    const std::vector<Piece> got = plan_pieces(c.samples, at(c.max_seconds), c.detector ? &voice : nullptr);
    ASSERT_EQ(got.size(), c.expected.size()) << text_of(got);
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      // Within a frame (30 ms) of where it is expected: stretches end on the frames.
      EXPECT_NEAR(static_cast<double>(got[i].start), static_cast<double>(c.expected[i].start), 480.0) << text_of(got);
      EXPECT_NEAR(static_cast<double>(got[i].end), static_cast<double>(c.expected[i].end), 480.0) << text_of(got);
    }
  }
}

// A detector that fails keeps what it was asked about, as the recorder's gate does.
TEST(LongRecording, AFailingDetectorKeepsTheSound) {
  SquareWaveDetector voice;
  voice.fails = true;
  const std::vector<float> samples = recording({{40, Kind::Noise}, {2, Kind::Speech}, {10, Kind::Pause}});
  const std::vector<Piece> got = plan_pieces(samples, 0, &voice);
  ASSERT_EQ(got.size(), 1u) << text_of(got);
  EXPECT_EQ(got[0].start, 0u);
  EXPECT_NEAR(static_cast<double>(got[0].end), static_cast<double>(at(42.45)), 480.0);
}

// The first piece is handed out before the audio after it is looked at. The detector hears each
// stretch of 3 s or more from a reset, never the silence between, and no shorter stretch.
TEST(LongRecording, APieceIsHandedOutBeforeTheRestIsScanned) {
  const std::vector<float> samples = recording({{4, Kind::Speech},
                                                {60, Kind::Pause},
                                                {2, Kind::Noise},
                                                {60, Kind::Pause},
                                                {4, Kind::Speech},
                                                {0.6, Kind::Pause},
                                                {4, Kind::Speech}});
  SquareWaveDetector voice;
  PiecePlanner planner(samples, at(400), &voice);
  auto first = planner.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start, 0u);
  EXPECT_EQ(voice.calls, at(4) / 480 + 1);  // the frames of 4 s, the last one partly
  EXPECT_EQ(voice.resets, 1u);
  auto noise = planner.next();
  ASSERT_TRUE(noise);
  EXPECT_NEAR(static_cast<double>(noise->end - noise->start), static_cast<double>(at(2.9)), 960.0) << "kept whole";
  EXPECT_EQ(voice.calls, at(4) / 480 + 1);
  auto last = planner.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->end, samples.size());
  EXPECT_FALSE(planner.next());
  EXPECT_EQ(voice.resets, 2u);
  EXPECT_EQ(voice.calls, at(4) / 480 + 1 + at(8.6) / 480 + 1);
  EXPECT_EQ(planner.pieces_handed(), 3u);
  EXPECT_NEAR(static_cast<double>(planner.samples_in_pieces()), static_cast<double>(at(4.45 + 2.9 + 9.05)), 3 * 480.0);
}

// Uneven sentences, pauses and noise: pieces in order, apart, within the bound, and every sample
// of speech in one of them.
TEST(LongRecording, EverySampleOfSpeechIsInAPieceWithinTheBound) {
  std::vector<float> samples;
  for (int i = 0; i < 40; ++i) {
    const std::vector<float> one = recording({{1.0 + (i % 5) * 0.7, Kind::Speech},
                                              {0.3 + (i % 3) * 0.6, Kind::Pause},
                                              {i % 4 == 0 ? 4.0 : 0.0, Kind::Noise},
                                              {i % 7 == 0 ? 40.0 : 0.2, Kind::Pause}});
    samples.insert(samples.end(), one.begin(), one.end());
  }
  for (const double bound : {6.0, 10.0, 30.0, 0.0}) {
    SCOPED_TRACE(bound);
    SquareWaveDetector voice;
    const std::vector<Piece> pieces = plan_pieces(samples, at(bound), &voice);
    ASSERT_FALSE(pieces.empty());
    std::vector<bool> covered(samples.size(), false);
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LT(pieces[i].start, pieces[i].end);
      if (bound > 0) EXPECT_LE(pieces[i].end - pieces[i].start, at(bound));
      if (i > 0) EXPECT_LE(pieces[i - 1].end, pieces[i].start);
      for (size_t k = pieces[i].start; k < pieces[i].end; ++k) covered[k] = true;
    }
    size_t speech_outside = 0, silence = 0, silence_inside = 0;
    for (size_t k = 1; k < samples.size(); ++k) {
      const bool speech = samples[k] != 0.0f && samples[k] == -samples[k - 1];
      speech_outside += speech && !covered[k];
      silence += samples[k] == 0.0f;
      silence_inside += samples[k] == 0.0f && covered[k];
    }
    EXPECT_EQ(speech_outside, 0u);
    EXPECT_LT(silence_inside, silence / 2) << "the long pauses are left out";
  }
}

TEST(LongRecording, MillisecondsBecomeSamplesAt16kHz) {
  EXPECT_EQ(samples_of_ms(400000), 6400000u);
  EXPECT_EQ(samples_of_ms(0), 0u);
  EXPECT_EQ(samples_of_ms(-5), 0u);
}

}  // namespace
}  // namespace velto::transcription
