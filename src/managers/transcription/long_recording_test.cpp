#include "managers/transcription/long_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace velto::transcription {
namespace {

constexpr size_t kRate = 16000;

// A recording described by stretches of (seconds, kind): speech is a square wave, noise a
// pseudo-random signal as loud, a pause silence. A room's noise is as loud for 90 ms, then a
// fifth of that for 90 ms, and so on, as a fan or traffic rises and falls.
enum class Kind { Pause, Speech, Noise, Hum, Room };
struct Stretch {
  double seconds;
  Kind kind;
  float level = 0.3f;
};

// The recording made as it is read, a block at a time, never held whole.
class MadeRecording final : public audio::BlockSource {
 public:
  explicit MadeRecording(std::vector<Stretch> stretches) : stretches_(std::move(stretches)) {}
  size_t made() const { return made_; }

 protected:
  Status next_block(std::vector<float>& out) override {
    while (out.size() < 4096 && stretch_ < stretches_.size()) {
      const Stretch& s = stretches_[stretch_];
      if (i_ == static_cast<size_t>(s.seconds * kRate + 0.5)) {
        ++stretch_;
        i_ = 0;
        continue;
      }
      seed_ = seed_ * 1664525u + 1013904223u;
      const float noise = (static_cast<float>(seed_ >> 8) / 16777216.0f - 0.5f) * 2.0f * s.level;
      switch (s.kind) {
        case Kind::Pause: out.push_back(0.0f); break;
        case Kind::Speech: out.push_back(i_ % 2 ? -s.level : s.level); break;
        case Kind::Noise: out.push_back(noise); break;
        case Kind::Hum: out.push_back(0.001f * noise); break;  // below the silence level
        case Kind::Room: out.push_back(i_ / 1440 % 2 ? noise / 5 : noise); break;
      }
      ++i_;
      ++made_;
    }
    return {};
  }

 private:
  std::vector<Stretch> stretches_;
  size_t stretch_ = 0, i_ = 0, made_ = 0;
  uint32_t seed_ = 7;
};

std::vector<float> recording(std::vector<Stretch> stretches) {
  MadeRecording made(std::move(stretches));
  return std::move(audio::read_all(made)).value();
}

// Hears speech in frames of the square wave (only one of `quietest` or louder, as a detector that
// hears a quiet voice as noise); counts what it was asked, and can be told to fail.
class SquareWaveDetector : public audio::VoiceActivityDetector {
 public:
  Result<audio::VadFrame> push(std::span<const float>) override { return audio::VadFrame::Noise(); }
  uint64_t frame_size() const override { return frame; }
  Result<bool> is_speech(std::span<const float> frame) override {
    ++calls;
    if (fails) return make_error("detector failed");
    for (size_t i = 1; i < frame.size(); ++i)
      if (frame[i] != -frame[i - 1] || frame[i] == 0.0f) return false;
    return std::abs(frame[0]) >= quietest;
  }
  void reset() override { ++resets; }
  size_t calls = 0, resets = 0;
  bool fails = false;
  float quietest = 0.0f;
  uint64_t frame = 480;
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
      // At the bounds: what is said of them holds exactly there, and a frame past them.
      {"a pause of exactly 780 ms (26 frames) stays inside a stretch",
       recording({{3, Kind::Speech}, {0.78, Kind::Pause}, {3, Kind::Speech}, {40, Kind::Pause}}),
       400,
       {{0, at(6.78 + m)}}},
      {"exactly half a minute goes whole",
       recording({{2, Kind::Speech}, {26, Kind::Pause}, {2, Kind::Speech}}),
       400,
       {{0, at(30)}}},
      {"a sample past half a minute goes in pieces",
       recording({{2, Kind::Speech}, {26, Kind::Pause}, {2, Kind::Speech}, {1.0 / kRate, Kind::Pause}}),
       400,
       {{0, at(2 + m)}, {at(28 - m), at(30) + 1}}},
      {"a recording exactly the model's length goes whole",
       recording({{2, Kind::Speech}, {4, Kind::Pause}, {2, Kind::Speech}}),
       8,
       {{0, at(8)}}},
      {"a sample past the model's length goes in pieces",
       recording({{2, Kind::Speech}, {4, Kind::Pause}, {2, Kind::Speech}, {1.0 / kRate, Kind::Pause}}),
       8,
       {{0, at(2 + m)}, {at(6 - m), at(8) + 1}}},
      {"noise of exactly 3 s (100 frames) goes",
       recording({{3, Kind::Speech}, {3, Kind::Noise}, {3, Kind::Speech}, {30, Kind::Pause}}),
       400,
       {{0, at(3 + m)}, {at(6 - m), at(9 + m)}}},
      {"3 s of noise alone is heard by the detector, and goes",
       recording({{21, Kind::Pause}, {3, Kind::Noise}, {21, Kind::Pause}}),
       400,
       {}},
      {"2.97 s of noise alone goes whole",
       recording({{21, Kind::Pause}, {2.97, Kind::Noise}, {21, Kind::Pause}}),
       400,
       {{at(21 - m), at(23.97 + m)}}},
      {"a voice exactly at a loud recording's silence level is silence",
       recording({{3, Kind::Speech}, {20, Kind::Pause}, {2, Kind::Speech, SilenceLevel::kLoudest}, {20, Kind::Pause}}),
       400,
       {{0, at(3 + m)}}},
      // The silence level follows the recording.
      {"a quiet voice (-60 dBFS) is sound all the same",
       recording({{5, Kind::Pause}, {3, Kind::Speech, 0.001f}, {120, Kind::Pause}, {2, Kind::Speech, 0.001f}, {30, Kind::Pause}}),
       400,
       {{at(5 - m), at(8 + m)}, {at(128 - m), at(130 + m)}}},
      {"a quiet voice over a quieter hum",
       recording({{60, Kind::Hum}, {2, Kind::Speech, 0.001f}, {5, Kind::Hum}}),
       400,
       {{at(60 - m), at(62 + m)}}},
      {"a quiet voice after a knock or two",
       recording({{5, Kind::Pause}, {0.06, Kind::Speech, 0.9f}, {20, Kind::Pause}, {3, Kind::Speech, 0.001f}, {30, Kind::Pause}}),
       400,
       {{at(5 - m), at(5.06 + m)}, {at(25.06 - m), at(28.06 + m)}}},
      {"a loud voice's room noise, rising and falling, stays silence",
       recording({{20, Kind::Room, 0.003f}, {2, Kind::Speech}, {60, Kind::Room, 0.003f}, {2, Kind::Speech}, {60, Kind::Room, 0.003f}}),
       0,
       {{at(20 - m), at(22 + m)}, {at(82 - m), at(84 + m)}},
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

// Where speech longer than the bound is cut, exactly: before its quietest frame from half the
// bound on up to the bound itself (the latest of equally quiet ones), and a piece as long as the
// bound is not cut at all.
TEST(LongRecording, SpeechPastTheBoundIsCutAtItsQuietestFrameInTheBoundsLastHalf) {
  const struct {
    const char* what;
    std::vector<float> samples;
    double max_seconds;
    std::vector<Piece> expected;
  } cases[] = {
      {"even loudness: at the bound", recording({{40, Kind::Speech}}), 30, {{0, at(30)}, {at(30), at(40)}}},
      {"a quieter frame at half the bound: before it",
       recording({{15, Kind::Speech}, {0.03, Kind::Speech, 0.1f}, {24.97, Kind::Speech}}),
       30,
       {{0, at(15)}, {at(15), at(40)}}},
      {"a quieter frame a frame before half the bound: not there",
       recording({{14.97, Kind::Speech}, {0.03, Kind::Speech, 0.1f}, {25, Kind::Speech}}),
       30,
       {{0, at(30)}, {at(30), at(40)}}},
      // Speech to the recording's end, from 24.6 s with its margin: 9.9 s.
      {"a piece exactly as long as the bound, a quieter frame in it",
       recording({{25.05, Kind::Pause}, {7, Kind::Speech}, {0.03, Kind::Speech, 0.1f}, {2.42, Kind::Speech}}),
       9.9,
       {{at(24.6), at(34.5)}}},
      {"a frame longer",
       recording({{25.05, Kind::Pause}, {7, Kind::Speech}, {0.03, Kind::Speech, 0.1f}, {2.45, Kind::Speech}}),
       9.9,
       {{at(24.6), 1068 * 480}, {1068 * 480, at(34.53)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool detector : {true, false}) {
      SquareWaveDetector voice;
      EXPECT_EQ(plan_pieces(c.samples, at(c.max_seconds), detector ? &voice : nullptr), c.expected)
          << text_of(plan_pieces(c.samples, at(c.max_seconds), detector ? &voice : nullptr));
    }
  }
}

// A bound shorter than a frame cuts at a frame's start within it, else where it ends: the pieces
// go on, one after another, each within the bound.
TEST(LongRecording, ABoundShorterThanAFrameCutsWhereItEnds) {
  const std::vector<float> samples = recording({{20, Kind::Pause}, {0.5, Kind::Speech}, {20, Kind::Pause}});
  const std::vector<Piece> pieces = plan_pieces(samples, 200, nullptr);
  ASSERT_FALSE(pieces.empty());
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_GT(pieces[i].end, pieces[i].start);
    EXPECT_LE(pieces[i].end - pieces[i].start, 200u);
    if (i > 0) {
      EXPECT_EQ(pieces[i].start, pieces[i - 1].end);
    }
  }
  // The sound's frames (666 to 683, the first and last partly) and 450 ms either side.
  EXPECT_EQ(pieces.front().start, 666 * 480 - 7200u);
  EXPECT_EQ(pieces.back().end, 684 * 480 + 7200u);
}

// Where a piece's margin reaches into noise, that noise is given to the model as silence: up to
// the frame before the one the speech starts in, and from the frame after the one it ends in.
// The model heard words in it. Samples of the piece that are not noise are the recording's.
TEST(LongRecording, TheNoiseInAPiecesMarginIsSilenced) {
  const struct {
    const char* what;
    std::vector<float> samples;
    Piece expected;
    uint64_t frame = 480;
  } cases[] = {
      // The speech starts 2/3 into frame 666 and ends 1/3 into frame 733; the detector hears it
      // from frame 667 to 732, and the margins reach 15 frames (450 ms) either side of that.
      {"noise either side",
       recording({{20, Kind::Noise, 0.05f}, {2, Kind::Speech}, {20, Kind::Noise, 0.05f}}),
       {652 * 480, 748 * 480, (665 - 652) * 480, (748 - 735) * 480}},
      // Frames that hold speech and noise are no louder than the noise: only one of them stays.
      {"noise as loud as the speech",
       recording({{20, Kind::Noise, 0.5f}, {2, Kind::Speech}, {20, Kind::Noise, 0.5f}}),
       {652 * 480, 748 * 480, (666 - 652) * 480, (748 - 734) * 480}},
      {"a pause between the noise and the speech longer than the margin: nothing to silence",
       recording({{20, Kind::Noise, 0.05f}, {0.6, Kind::Pause}, {2, Kind::Speech}, {0.6, Kind::Pause}, {20, Kind::Noise, 0.05f}}),
       {687 * 480 - 7200, 753 * 480 + 7200, 0, 0}},
      {"silence either side: nothing to silence",
       recording({{20, Kind::Pause}, {2, Kind::Speech}, {20, Kind::Pause}}),
       {666 * 480 - 7200, 734 * 480 + 7200, 0, 0}},
      // Frames of 16 ms (Earshot's): the margins begin and end within a frame, the speech on
      // frames 1250 to 1374, and the noise in the partial frames goes too.
      {"noise either side, frames of 256 samples",
       recording({{20, Kind::Noise, 0.05f}, {2, Kind::Speech}, {20, Kind::Noise, 0.05f}}),
       {1250 * 256 - 7200, 1375 * 256 + 7200, 1249 * 256 - (1250 * 256 - 7200), 1375 * 256 + 7200 - 1376 * 256},
       256},
      {"a pause longer than the margin, frames of 256 samples",
       recording({{20, Kind::Noise, 0.05f}, {0.6, Kind::Pause}, {2, Kind::Speech}, {0.6, Kind::Pause}, {20, Kind::Noise, 0.05f}}),
       {1288 * 256 - 7200, 1412 * 256 + 7200, 0, 0},
       256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SquareWaveDetector voice;
    voice.frame = c.frame;
    const std::vector<Piece> pieces = plan_pieces(c.samples, 0, &voice);
    ASSERT_EQ(pieces.size(), 1u) << text_of(pieces);
    const Piece& p = pieces[0];
    EXPECT_EQ(p, c.expected) << p.start << " " << p.end << " " << p.silenced_before << " " << p.silenced_after;
    audio::SampleWindow window(c.samples);
    std::vector<float> scratch;
    const std::span<const float> heard = heard_samples(window, p, scratch);
    ASSERT_EQ(heard.size(), p.end - p.start);
    for (size_t i = 0; i < heard.size(); ++i) {
      const bool silenced = i < p.silenced_before || i >= heard.size() - p.silenced_after;
      ASSERT_EQ(heard[i], silenced ? 0.0f : c.samples[p.start + i]) << i;
    }
  }
}

// A detector that hears a quiet voice as noise (as Silero hears a voice 45 dB below full scale
// over a room's noise) hears it raised to an ordinary level: the voice is not left out as
// noise. The room's noise rises and falls past the silence level, so it is sound the detector
// hears.
TEST(LongRecording, ADetectorHearsAQuietVoiceRaisedToAnOrdinaryLevel) {
  const std::vector<float> samples = recording(
      {{10, Kind::Room, 0.0015f}, {3, Kind::Speech, 0.003f}, {10, Kind::Room, 0.0015f}, {30, Kind::Pause}});
  SquareWaveDetector voice;
  voice.quietest = 0.05f;
  const std::vector<Piece> pieces = plan_pieces(samples, at(400), &voice);
  ASSERT_EQ(pieces.size(), 1u) << text_of(pieces);
  EXPECT_NEAR(static_cast<double>(pieces[0].start), static_cast<double>(at(10 - 0.45)), 480.0);
  EXPECT_NEAR(static_cast<double>(pieces[0].end), static_cast<double>(at(13 + 0.45)), 480.0);
  EXPECT_GT(pieces[0].silenced_before, 0u);
  EXPECT_GT(pieces[0].silenced_after, 0u);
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
  audio::SpanSource source(samples);
  audio::SampleWindow window(source);
  PiecePlanner planner(window, at(400), &voice);
  auto next = [&] { return planner.next().value(); };
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start, 0u);
  // Read as far as it takes to know the recording does not go whole.
  EXPECT_LE(window.read(), at(31));
  EXPECT_EQ(voice.calls, at(4) / 480 + 1);  // the frames of 4 s, the last one partly
  EXPECT_EQ(voice.resets, 1u);
  auto noise = next();
  ASSERT_TRUE(noise);
  // Read to the noise's end and the silence that ends its stretch, within a second more.
  EXPECT_LE(window.read(), at(66 + 0.8 + 1));
  EXPECT_NEAR(static_cast<double>(noise->end - noise->start), static_cast<double>(at(2.9)), 960.0) << "kept whole";
  EXPECT_EQ(voice.calls, at(4) / 480 + 1);
  auto last = next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->end, samples.size());
  EXPECT_FALSE(next());
  EXPECT_EQ(voice.resets, 2u);
  EXPECT_EQ(voice.calls, at(4) / 480 + 1 + at(8.6) / 480 + 1);
  EXPECT_EQ(planner.pieces_handed(), 3u);
  EXPECT_NEAR(static_cast<double>(planner.samples_in_pieces()), static_cast<double>(at(4.45 + 2.9 + 9.05)), 3 * 480.0);
}

// A piece that reaches the bound in speech that goes on is handed out once the frame at the
// bound is read, not a frame later.
TEST(LongRecording, APieceAtTheBoundIsHandedOutOnceTheFrameThereIsRead) {
  for (const bool detector : {true, false}) {
    SCOPED_TRACE(detector ? "with the detector" : "without");
    const std::vector<float> samples = recording({{60, Kind::Speech}});
    audio::SpanSource source(samples);
    audio::SampleWindow window(source, 480);
    SquareWaveDetector voice;
    PiecePlanner planner(window, at(30), detector ? &voice : nullptr);
    auto first = planner.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (Piece{0, at(30)}));
    EXPECT_EQ(window.read(), at(30) + 480);
  }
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
      if (bound > 0) {
        EXPECT_LE(pieces[i].end - pieces[i].start, at(bound));
      }
      if (i > 0) {
        EXPECT_LE(pieces[i - 1].end, pieces[i].start);
      }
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

// A recording read a chunk at a time, whatever the chunk (its edges on the pieces' edges too),
// gives the pieces it gives held whole in memory, the detector hearing the same frames.
TEST(LongRecording, ReadAChunkAtATimeARecordingHasThePiecesItHasInMemory) {
  struct Case {
    const char* what;
    std::vector<Stretch> stretches;
    double max_seconds;
  };
  const Case cases[] = {
      {"sentences minutes apart",
       {{5, Kind::Pause}, {3, Kind::Speech}, {120, Kind::Pause}, {2, Kind::Speech}, {30, Kind::Pause}},
       400},
      {"noise between sentences, and noise too short to go",
       {{3, Kind::Speech},
        {20, Kind::Noise},
        {3, Kind::Speech},
        {2.97, Kind::Noise},
        {3, Kind::Speech},
        {9, Kind::Pause}},
       400},
      {"continuous speech cut at the bound, a quieter frame in it",
       {{20, Kind::Speech}, {0.03, Kind::Speech, 0.1f}, {79.97, Kind::Speech}, {1, Kind::Pause}},
       30},
      {"speech and noise in one stretch past the bound",
       {{50, Kind::Speech}, {4, Kind::Noise}, {40, Kind::Speech}, {0.5, Kind::Pause}, {45, Kind::Speech}},
       30},
      {"a stretch that ends the recording", {{40, Kind::Pause}, {33.3, Kind::Speech}}, 0},
      {"half a minute goes whole", {{2, Kind::Speech}, {25, Kind::Pause}, {2, Kind::Speech}}, 400},
      {"silence only", {{60, Kind::Pause}}, 400},
  };
  for (const Case& c : cases) {
    for (const bool detector : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << (detector ? ", with the detector" : ", without"));
      const std::vector<float> samples = recording(c.stretches);
      SquareWaveDetector held_voice;
      const std::vector<Piece> expected = plan_pieces(samples, at(c.max_seconds), detector ? &held_voice : nullptr);
      std::vector<size_t> chunks{480, 4801, audio::SampleWindow::kChunk};
      if (!expected.empty()) chunks.insert(chunks.end(), {expected.front().end, expected.back().start});
      for (const size_t chunk : chunks) {
        if (chunk == 0) continue;
        SCOPED_TRACE(testing::Message() << "chunks of " << chunk);
        MadeRecording made(c.stretches);
        audio::SampleWindow window(made, chunk);
        SquareWaveDetector voice;
        auto got = plan_pieces(window, at(c.max_seconds), detector ? &voice : nullptr);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, expected) << text_of(*got) << " against " << text_of(expected);
        EXPECT_EQ(voice.calls, held_voice.calls);
        EXPECT_EQ(voice.resets, held_voice.resets);
        EXPECT_TRUE(window.ended());
        EXPECT_EQ(window.read(), samples.size());
      }
    }
  }
}

// Fifty minutes never held whole: sentences minutes apart, ten minutes of speech without a pause,
// ten of noise. The planner holds about one piece at a time (what it has read ahead of it), not
// the stretch, nor the recording: with a bound, a piece that reaches the bound is handed out
// while the speech goes on, and noise is let go as it is heard. Without a bound, the longest
// piece is the ten minutes, and the window holds that much, no more.
TEST(LongRecording, AReadRecordingIsHeldAPieceAtATime) {
  std::vector<Stretch> stretches;
  for (int i = 0; i < 3; ++i) stretches.insert(stretches.end(), {{600, Kind::Pause}, {3, Kind::Speech}});
  stretches.insert(stretches.end(), {{1, Kind::Pause}, {600, Kind::Speech}, {1, Kind::Pause}, {600, Kind::Noise}});
  stretches.insert(stretches.end(), {{600, Kind::Pause}, {3, Kind::Speech}});
  struct Case {
    double bound;
    bool detector;
    size_t pieces;   // at least
    double longest;  // seconds
  } cases[] = {
      {60, true, 3 + 11 + 1, 60},        // 600.9 s of speech and margins cut at the bound
      {60, false, 3 + 11 + 11 + 1, 60},  // the noise is sound, cut where it is quietest
      {0, true, 3 + 1 + 1, 600.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bound " << c.bound << (c.detector ? ", with the detector" : ", without"));
    MadeRecording made(stretches);
    audio::SampleWindow window(made);
    SquareWaveDetector voice;
    PiecePlanner planner(window, at(c.bound), c.detector ? &voice : nullptr);
    size_t pieces = 0, longest = 0;
    while (true) {
      auto piece = planner.next();
      ASSERT_TRUE(piece) << piece.error();
      if (!*piece) break;
      ++pieces;
      longest = std::max(longest, (*piece)->end - (*piece)->start);
      // The piece is there to be sent, and the planner read little past it.
      ASSERT_EQ(window.samples((*piece)->start, (*piece)->end).size(), (*piece)->end - (*piece)->start);
      EXPECT_LE(window.read(), std::max((*piece)->end, at(31)) + at(c.bound) + at(2)) << pieces;
    }
    if (c.detector)
      EXPECT_EQ(pieces, c.pieces);
    else
      EXPECT_GE(pieces, c.pieces);
    EXPECT_NEAR(static_cast<double>(longest), static_cast<double>(at(c.longest)), 480.0);
    EXPECT_EQ(made.made(), at(4 * 603 + 1202));
    // What a vector of the longest piece and the read ahead takes, growing by doubling, at most
    // twice over; the whole recording would take 200 MB.
    EXPECT_LE(window.peak_held_bytes(), 4 * (longest + at(31)) * sizeof(float)) << window.peak_held_bytes();
  }
}

TEST(LongRecording, MillisecondsBecomeSamplesAt16kHz) {
  EXPECT_EQ(samples_of_ms(400000), 6400000u);
  EXPECT_EQ(samples_of_ms(0), 0u);
  EXPECT_EQ(samples_of_ms(-5), 0u);
}

}  // namespace
}  // namespace velto::transcription
