/*
 * Checks frame arithmetic, refused input, a tone that must survive, a tone that must vanish and a
 * restart, plus the frame length `StreamResampler` derives from a duration. The signal tests feed
 * chunks of 1024 samples and compare the collected output with a formula, a bound or a second
 * instance.
 */
#include "audio_toolkit/audio/resampler/fft_resampler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio_toolkit/audio/resampler/stream_resampler.h"

namespace velto::audio {
namespace {

// Each row follows from the common divisor with 16000: 96000 Hz gives steps of 6 and 1, and 171
// steps cover 1024 samples, so 1026 in and 171 out. Half of 171 is cut to a delay of 85.
TEST(FftResampler, FrameSizesFollowTheRates) {
  struct Case {
    uint32_t rate;
    size_t fft_in, fft_out, delay;
  } cases[] = {{8000, 1024, 2048, 1024}, {22050, 1323, 960, 480}, {24000, 1026, 684, 342}, {32000, 1024, 512, 256},
               {44100, 1323, 480, 240},  {48000, 1026, 342, 171},  {96000, 1026, 171, 85}};
  for (const auto& c : cases) {
    auto r = FftResampler::create(c.rate, 16000, 1024);
    ASSERT_TRUE(r.ok()) << c.rate;
    EXPECT_EQ(r->fft_in(), c.fft_in) << c.rate;
    EXPECT_EQ(r->fft_out(), c.fft_out) << c.rate;
    EXPECT_EQ(r->output_delay(), c.delay) << c.rate;
  }
}

TEST(FftResampler, RefusesRatesItCannotConvert) {
  EXPECT_FALSE(FftResampler::create(0, 16000, 1024).ok());
  // Coprime with 16 kHz and huge: frames of millions of samples.
  EXPECT_FALSE(FftResampler::create(4'000'037, 16000, 1024).ok());
  auto r = StreamResampler::create(0, std::chrono::milliseconds(30));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to create resampler", 0), 0u) << r.error();
}

// 30 ms × 16000 is 480 samples. 31.25 µs is half a sample and rounds up to 1, while 31 µs is
// 0.496, rounds to 0 and is refused.
TEST(StreamResampler, FrameLengthFromDuration) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    uint64_t frame_len;
  } cases[] = {{milliseconds(30), 480}, {microseconds(16000), 256}, {nanoseconds(31'250), 1}};
  for (const auto& c : cases) {
    auto r = StreamResampler::create(48000, c.d);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->frame_len, c.frame_len) << c.d.count();
  }
  auto pass = StreamResampler::create(16000, milliseconds(30));
  ASSERT_TRUE(pass.ok());
  EXPECT_TRUE(pass->passthrough());
  auto tiny = StreamResampler::create(48000, nanoseconds(31'000));
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error(), "frame duration too short");
}

// A sine through the resampler comes out as the same sine at 16 kHz, lagging by the stated delay.
TEST(FftResampler, SineKeepsAmplitudeAndPhase) {
  for (uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    auto r = FftResampler::create(rate, 16000, 1024);
    ASSERT_TRUE(r.ok());
    const double f = 440.0;
    std::vector<float> in(rate);  // one second
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * i / rate));
    std::vector<float> out;
    size_t i = 0;
    for (; i + 1024 <= in.size(); i += 1024) ASSERT_TRUE(r->process({in.data() + i, 1024}, out).ok());
    ASSERT_TRUE(r->process({in.data() + i, in.size() - i}, out).ok());
    // `output_delay()` would cut 85.5 to 85 at 96000 Hz; that half sample alone changes the 440 Hz
    // sine by up to 0.043, far over the tolerance.
    const double delay = static_cast<double>(r->fft_out()) / 2.0;
    double worst = 0;
    // Skip the start-up and the end, where the input window is cut.
    for (size_t n = 2000; n < 14000 && n < out.size(); ++n) {
      double want = 0.5 * std::sin(2 * M_PI * f * (static_cast<double>(n) - delay) / 16000.0);
      worst = std::max(worst, std::fabs(out[n] - want));
    }
    EXPECT_LT(worst, 2e-3) << rate;
    // The loop stops early on short output, so this makes sure the whole range was compared.
    EXPECT_GE(out.size(), 14000u) << rate;
  }
}

// 12 kHz lies above the output's 8 kHz limit and would fold to 4 kHz if it got through. A peak of
// 1e-3 against an amplitude of 0.5 is about 54 dB of attenuation.
TEST(FftResampler, ToneAboveTheOutputBandIsRemoved) {
  auto r = FftResampler::create(48000, 16000, 1024);
  ASSERT_TRUE(r.ok());
  std::vector<float> in(48000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 12000.0 * i / 48000));
  std::vector<float> out;
  for (size_t i = 0; i + 1024 <= in.size(); i += 1024) ASSERT_TRUE(r->process({in.data() + i, 1024}, out).ok());
  double peak = 0;
  for (size_t n = 2000; n < out.size() - 1000; ++n) peak = std::max(peak, std::fabs(static_cast<double>(out[n])));
  EXPECT_LT(peak, 1e-3);
}

TEST(FftResampler, ResetForgetsEarlierInput) {
  auto a = FftResampler::create(44100, 16000, 1024);
  auto b = FftResampler::create(44100, 16000, 1024);
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<float> noise(1024), tone(1024);
  for (size_t i = 0; i < 1024; ++i) {
    noise[i] = static_cast<float>((i * 7919 % 201) / 100.0 - 1.0);
    tone[i] = static_cast<float>(std::sin(i * 0.05));
  }
  std::vector<float> out_a, out_b;
  // At 44100 Hz two chunks fill one frame of 1323 and leave 725 samples, so both the queue and the
  // overlap hold noise when `reset` runs.
  ASSERT_TRUE(a->process(noise, out_a).ok());
  ASSERT_TRUE(a->process(noise, out_a).ok());
  a->reset();
  out_a.clear();
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(a->process(tone, out_a).ok());
    ASSERT_TRUE(b->process(tone, out_b).ok());
  }
  EXPECT_EQ(out_a, out_b);
}

}  // namespace
}  // namespace velto::audio
