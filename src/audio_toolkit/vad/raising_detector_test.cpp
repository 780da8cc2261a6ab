#include "audio_toolkit/vad/raising_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "audio_toolkit/vad/silero_vad.h"
#include "audio_toolkit/vad/vad_gate.h"
#include "platform/audio/speech_fixture.h"
#include "support/temp_dir.h"

namespace velto::audio {
namespace {

constexpr size_t kFrame = 480;

float rms(std::span<const float> f) {
  double e = 0;
  for (float s : f) e += double(s) * s;
  return float(std::sqrt(e / double(f.size())));
}

float db(float level) { return 20.0f * std::log10(level); }

// Hears frames louder than -30 dBFS as speech, and keeps the level of each frame it heard.
class LevelDetector final : public VoiceActivityDetector {
 public:
  Result<VadFrame> push(std::span<const float> f) override {
    auto v = is_speech(f);
    return *v ? VadFrame::Speech(f) : VadFrame::Noise();
  }
  uint64_t frame_size() const override { return kFrame; }
  Result<bool> is_speech(std::span<const float> f) override {
    heard.push_back(rms(f));
    return heard.back() > 0.0316f;
  }
  void reset() override { heard.clear(); }
  std::vector<float> heard;
};

// What the detector hears of each frame, in dBFS, the recording's frames given at these levels
// (a frame of a constant magnitude has that level).
TEST(RaisingDetector, ARecordingsLoudestFrameIsHeardAtAnOrdinaryLevel) {
  struct Case {
    const char* name;
    std::vector<float> levels_db;
    std::vector<float> heard_db;
  } cases[] = {
      {"a loud voice as it is", {-15, -10, -25}, {-15, -10, -25}},
      {"a quiet voice raised by its loudest frame so far", {-55, -50, -60}, {-20, -20, -30}},
      {"a click brings the gain down, and it stays down", {-55, -30, -55}, {-20, -20, -45}},
      {"near-silence is never raised", {-90, -75, -90}, {-90, -75, -90}},
      {"what follows a quiet voice is raised with it", {-80, -60, -80}, {-80, -20, -40}},
  };
  for (const Case& c : cases) {
    auto inner = std::make_unique<LevelDetector>();
    LevelDetector* heard = inner.get();
    RaisingDetector raising(std::move(inner));
    std::vector<float> frame(kFrame);
    for (size_t i = 0; i < c.levels_db.size(); ++i) {
      const float level = std::pow(10.0f, c.levels_db[i] / 20.0f);
      for (size_t k = 0; k < kFrame; ++k) frame[k] = k % 2 ? level : -level;
      auto kept = raising.push(frame);
      ASSERT_TRUE(kept.ok());
      // What is kept is the frame as it came, never what the detector heard.
      if (kept->speech) {
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), kept->samples.begin())) << c.name;
      }
    }
    ASSERT_EQ(heard->heard.size(), c.heard_db.size()) << c.name;
    for (size_t i = 0; i < c.heard_db.size(); ++i)
      EXPECT_NEAR(db(heard->heard[i]), c.heard_db[i], 0.05) << c.name << " frame " << i;
  }
}

TEST(RaisingDetector, AResetForgetsTheLoudestFrame) {
  auto inner = std::make_unique<LevelDetector>();
  LevelDetector* heard = inner.get();
  RaisingDetector raising(std::move(inner));
  std::vector<float> loud(kFrame, 0.1f), quiet(kFrame, 0.001f);
  ASSERT_TRUE(raising.push(loud).ok());
  raising.reset();
  ASSERT_TRUE(raising.push(quiet).ok());
  ASSERT_EQ(heard->heard.size(), 1u);
  EXPECT_NEAR(db(heard->heard[0]), -20.0f, 0.05);
}

// A dictation's first words, as the recorder gates them with Silero (a segment opens after 60 ms
// of voice and keeps 450 ms before it): the recording kept starts before the voice does, for a
// quiet voice after two seconds of a quiet room as for a loud one. Silero alone heard such a
// quiet voice for a second or more before it took it for speech, and the words before were gone.
// A quiet room alone opens nothing.
TEST(RaisingDetector, AQuietVoicesFirstWordsAreKeptByTheGate) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::optional<double> peak_db;  // none: the room alone
  } cases[] = {{"a quiet voice", -45.0}, {"a loud voice", -3.0}, {"the room alone", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(16000 * 5, 0.0f);
    if (c.peak_db) {
      platform::audio::testing::Voice voice;
      voice.peak_db = c.peak_db;
      const auto path =
          platform::audio::testing::make_speech_wav(dir.path(), "speech", "open the file and save it", 16000, 1, 2.0, voice);
      ASSERT_FALSE(path.empty());
      samples = platform::audio::testing::read_wav(path).samples;
    }
    // The room: white noise at -70 dBFS.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 3.162e-4f);
    std::vector<float> heard(samples);
    for (float& s : heard) s += noise(rng);
    // Where the voice starts: the first 10 ms louder than a tenth of the loudest.
    size_t start = heard.size();
    if (c.peak_db) {
      float loudest = 0;
      for (size_t i = 0; i + 160 <= samples.size(); i += 160) loudest = std::max(loudest, rms({samples.data() + i, 160}));
      for (size_t i = 0; i + 160 <= samples.size() && start == heard.size(); i += 160)
        if (rms({samples.data() + i, 160}) > loudest / 10) start = i;
      ASSERT_GT(start, 16000u * 3 / 2);
    }
    auto silero = SileroVad::create(VELTO_SILERO_VAD_MODEL);
    ASSERT_TRUE(silero.ok()) << silero.error();
    VadGate gate(std::make_unique<RaisingDetector>(std::move(silero).value()), vad_frames_for_ms(450, kFrame),
                 vad_frames_for_ms(450, kFrame), vad_frames_for_ms(60, kFrame));
    std::optional<size_t> first_kept;
    for (size_t i = 0; i + kFrame <= heard.size() && !first_kept; i += kFrame) {
      auto r = gate.push({heard.data() + i, kFrame});
      ASSERT_TRUE(r.ok()) << r.error();
      if (!r->speech) continue;
      first_kept = i + kFrame - r->samples.size();
      // Kept as it was recorded.
      EXPECT_TRUE(std::equal(r->samples.begin(), r->samples.end(), heard.begin() + std::ptrdiff_t(*first_kept)));
    }
    if (!c.peak_db) {
      EXPECT_FALSE(first_kept.has_value()) << "opened at " << *first_kept / 16 << " ms";
      continue;
    }
    ASSERT_TRUE(first_kept.has_value());
    EXPECT_LE(*first_kept, start) << "kept from " << *first_kept / 16 << " ms, the voice starts at " << start / 16 << " ms";
  }
}

}  // namespace
}  // namespace velto::audio
