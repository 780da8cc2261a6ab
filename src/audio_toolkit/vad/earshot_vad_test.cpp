/*
 * Exercises the detector's input checks with hand-made frames and its judgement with synthesised
 * speech. The speech tests cut a recording into 256-sample frames, feed them in order to one
 * detector, and count voiced frames separately in the leading padding and in the utterance. They
 * compare shares instead of exact frames, since pauses between sounds may rightly score as
 * silence.
 */
#include "audio_toolkit/vad/earshot_vad.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio_toolkit/audio/resampler/fft_resampler.h"
#include "platform/audio/speech_fixture.h"
#include "support/temp_dir.h"

namespace velto::audio {
namespace {

TEST(EarshotVad, RefusesWrongLengthAndNonFiniteFrames) {
  EarshotVad vad;
  std::vector<float> short_frame(255, 0.0f);
  auto r = vad.push(short_frame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "expected 256 samples, got 255");
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    std::vector<float> f(256, 0.1f);
    f[100] = bad;
    auto e = vad.push(f);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "Earshot VAD input contained a non-finite sample");
  }
}

TEST(EarshotVad, ClampsWhatTheDetectorSeesButReturnsTheFrameAsReceived) {
  EarshotVad vad;
  std::vector<float> f(256);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(0.3 * std::sin(i * 0.2));
  f[10] = 1.5f;
  // Quiet frames first so that the loud one stands above the floor.
  std::vector<float> quiet(256, 0.0001f);
  // These frames lie near -80 dB, which puts the floor near -78, far below the sine at about -13.
  // As the very first frame, the sine would set the floor 2 dB above itself and score close to 0.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(vad.push(quiet).ok());
  auto r = vad.push(f);
  ASSERT_TRUE(r.ok());
  // A peak of exactly 1 shows that the detector got the clamped copy.
  EXPECT_FLOAT_EQ(vad.detector().last_peak(), 1.0f);
  ASSERT_TRUE(r->speech);
  EXPECT_FLOAT_EQ(r->samples[10], 1.5f);
  EXPECT_EQ(r->samples.data(), f.data());
}

// Real speech from espeak-ng: most frames inside the utterance are voiced, silence never is.
TEST(EarshotVad, TellsSpokenWordsFromSilence) {
  testing_support::TempDir dir;
  auto path = platform::audio::testing::make_speech_wav(dir.path(), "speech", "the quick brown fox jumps", 16000, 1, 1.0);
  ASSERT_FALSE(path.empty()) << "espeak-ng or sox failed";
  auto wav = platform::audio::testing::read_wav(path);
  ASSERT_EQ(wav.sample_rate, 16000);
  EarshotVad vad;
  size_t frames = wav.samples.size() / 256, voiced_lead = 0, voiced_body = 0, body = 0;
  const size_t lead = 16000 * 9 / 10 / 256;  // the first 0.9 s are padding
  for (size_t k = 0; k < frames; ++k) {
    auto v = vad.is_speech(std::span<const float>(wav.samples.data() + k * 256, 256));
    ASSERT_TRUE(v.ok());
    if (k < lead) voiced_lead += *v;
    // Skips ten frames (160 ms) inside each end, so the edges of the utterance do not blur the
    // count.
    if (k > lead + 10 && k + lead + 10 < frames) {
      ++body;
      voiced_body += *v;
    }
  }
  EXPECT_EQ(voiced_lead, 0u);
  EXPECT_GT(voiced_body * 2, body) << voiced_body << " of " << body;
}

// In a steady hiss the floor follows the room: the hiss alone is not speech, the words are.
TEST(EarshotVad, SteadyNoiseBecomesTheFloor) {
  testing_support::TempDir dir;
  auto path = platform::audio::testing::make_speech_wav(dir.path(), "speech", "please send the report before noon", 16000, 1, 1.5);
  ASSERT_FALSE(path.empty());
  auto wav = platform::audio::testing::read_wav(path);
  // A fixed seed makes the hiss repeatable, and unsigned overflow simply wraps.
  uint32_t seed = 12345;
  for (float& x : wav.samples) {
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so the quotient lies in [0, 2) and the noise within ±0.03. That is
    // about -35 dB, above the detector's absolute minimum of -55, so only the adaptive floor can
    // reject it.
    x += 0.03f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  EarshotVad vad;
  const size_t frames = wav.samples.size() / 256, lead = 16000 * 14 / 10 / 256;
  size_t voiced_noise = 0, noise = 0, voiced_body = 0, body = 0;
  for (size_t k = 0; k < frames; ++k) {
    auto v = vad.is_speech(std::span<const float>(wav.samples.data() + k * 256, 256));
    ASSERT_TRUE(v.ok());
    // Until 20 frames are in, the percentile is just the quietest frame, so counting starts after
    // that.
    if (k >= 20 && k < lead) {
      ++noise;
      voiced_noise += *v;
    }
    if (k > lead + 10 && k + lead + 10 < frames) {
      ++body;
      voiced_body += *v;
    }
  }
  // At most one noise frame in twenty may pass: 3 of the 67 counted.
  EXPECT_LE(voiced_noise * 20, noise) << voiced_noise << " of " << noise;
  EXPECT_GT(voiced_body * 2, body) << voiced_body << " of " << body;
}

}  // namespace
}  // namespace velto::audio
