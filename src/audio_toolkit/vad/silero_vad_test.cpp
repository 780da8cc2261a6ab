/*
 * Exercises the detector with a missing model, a frame of the wrong length and synthesized speech.
 * The speech test relies on the recurrent state starting at zero, first in a new detector and then
 * again after reset().
 */
#include "audio_toolkit/vad/silero_vad.h"

#include <gtest/gtest.h>

#include "platform/audio/speech_fixture.h"
#include "support/temp_dir.h"

namespace velto::audio {
namespace {

// Returns null after recording the failure, so callers assert on the pointer before using it.
std::unique_ptr<SileroVad> load() {
  auto vad = SileroVad::create(VELTO_SILERO_VAD_MODEL);
  EXPECT_TRUE(vad.ok()) << vad.error();
  return vad ? std::move(vad).value() : nullptr;
}

TEST(SileroVad, MissingModelFileIsAnError) {
  auto vad = SileroVad::create("/nonexistent/silero.onnx");
  ASSERT_FALSE(vad.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(vad.error().rfind("Failed to create VAD: ", 0), 0u) << vad.error();
}

TEST(SileroVad, RefusesWrongFrameLength) {
  auto vad = load();
  ASSERT_TRUE(vad);
  std::vector<float> f(479, 0.0f);
  auto r = vad->push(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "expected 480 samples, got 479");
}

// The model on real espeak-ng speech: silence stays below the threshold and most frames of the
// spoken words are above it; after reset the same input gives the same probabilities.
TEST(SileroVad, ClassifiesSpeechAndSilence) {
  testing_support::TempDir dir;
  auto path = platform::audio::testing::make_speech_wav(dir.path(), "speech", "hello there, this is a test of the voice detector", 16000, 1, 1.0);
  ASSERT_FALSE(path.empty());
  auto wav = platform::audio::testing::read_wav(path);
  auto vad = load();
  ASSERT_TRUE(vad);
  // Integer division drops an incomplete last frame. The lead is 14400 / 480 = 30 frames, or 0.9
  // s.
  const size_t frames = wav.samples.size() / 480, lead = 16000 * 9 / 10 / 480;
  std::vector<float> probs;
  size_t voiced_lead = 0, voiced_body = 0, body = 0;
  for (size_t k = 0; k < frames; ++k) {
    std::span<const float> f(wav.samples.data() + k * 480, 480);
    auto p = vad->probability(f);
    ASSERT_TRUE(p.ok()) << p.error();
    probs.push_back(*p);
    if (k < lead) voiced_lead += *p > SileroVad::kThreshold;
    // Leaves out 36 frames at the start and 35 at the end, so the edges of the speech do not
    // count.
    if (k > lead + 5 && k + lead + 5 < frames) {
      ++body;
      voiced_body += *p > SileroVad::kThreshold;
    }
  }
  EXPECT_EQ(voiced_lead, 0u);
  // Requires more than 60 %: of 50 frames, 31 must be voiced. An empty body fails too, since 0 > 0
  // is false.
  EXPECT_GT(voiced_body * 10, body * 6) << voiced_body << " of " << body;

  vad->reset();
  for (size_t k = 0; k < 40; ++k) {
    auto p = vad->probability(std::span<const float>(wav.samples.data() + k * 480, 480));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, probs[k]) << k;
  }
}

}  // namespace
}  // namespace velto::audio
