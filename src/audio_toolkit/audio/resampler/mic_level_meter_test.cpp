/*
 * Drives the meter with constant RMS values and compares floor, peak and level with values that
 * follow from its time constants.
 */
#include "audio_toolkit/audio/resampler/mic_level_meter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velto::audio {
namespace {

// 16000 / 60 is cut to 266 samples, and a zero rate counts as 1 Hz: one sample lasting a second.
TEST(MicLevelMeter, BlockSizeFollowsTheRate) {
  struct Case {
    uint32_t rate;
    uint64_t block;
    float secs;
  } cases[] = {{48000, 800, 800.0f / 48000}, {44100, 735, 735.0f / 44100}, {16000, 266, 266.0f / 16000}, {0, 1, 1.0f}};
  for (const auto& c : cases) {
    MicLevelMeter m(c.rate);
    EXPECT_EQ(m.block_samples, c.block) << c.rate;
    EXPECT_FLOAT_EQ(m.block_secs, c.secs) << c.rate;
  }
}

// An RMS of 0.1 is -20 dB. The peak moves 18.8% of the way there from -36, to -33; the block is
// still over 12 dB above it, so the target is 1 and the level covers 28.3% of the way.
TEST(MicLevelMeter, FirstLoudBlockJumpsTowardFull) {
  MicLevelMeter m(48000);
  float level = m.update(0.1f);
  EXPECT_NEAR(level, 0.283f, 0.002f);
  EXPECT_NEAR(m.floor_db, -57.7f, 0.1f);
  EXPECT_NEAR(m.peak_db, -33.0f, 0.1f);
}

TEST(MicLevelMeter, SteadyToneSettlesAtTheKnee) {
  MicLevelMeter m(48000);
  // One second of blocks: the floor stays near -48 once the warm-up ends, as -20 dB is more than
  // 12 dB above it.
  for (int i = 0; i < 60; ++i) m.update(0.1f);
  EXPECT_NEAR(m.level, 0.58f, 0.03f);
  EXPECT_NEAR(m.peak_db, -20.0f, 1.0f);
  EXPECT_NEAR(m.floor_db, -48.5f, 0.5f);
}

TEST(MicLevelMeter, SilenceDecaysWithoutMovingTheFloor) {
  // 5e-6 is about -106 dB, so it turns silent only through the dB limit; the others are caught by
  // the first check.
  for (float rms : {0.0f, 1e-10f, std::nanf(""), 5e-6f}) {
    MicLevelMeter m(48000);
    for (int i = 0; i < 30; ++i) m.update(0.1f);
    const float floor = m.floor_db, level = m.level, voiced = m.voiced_secs;
    float next = m.update(rms);
    EXPECT_EQ(m.floor_db, floor) << rms;
    EXPECT_EQ(m.voiced_secs, voiced) << rms;
    EXPECT_NEAR(next, level * std::exp(-m.block_secs / 0.2f), 1e-5) << rms;
  }
}

TEST(MicLevelMeter, FloorStaysWithinItsBounds) {
  MicLevelMeter loud(48000);
  // A loud room: the floor creeps up but stops at -42 dB.
  for (int i = 0; i < 6000; ++i) loud.update(0.01f);  // -40 dB
  EXPECT_FLOAT_EQ(loud.floor_db, -42.0f);
  MicLevelMeter quiet(48000);
  for (int i = 0; i < 600; ++i) quiet.update(1e-5f * 1.01f);  // just above -100 dB
  EXPECT_FLOAT_EQ(quiet.floor_db, -80.0f);
  // After silence the peak is at least floor + 18 and never below -45.
  EXPECT_GE(quiet.peak_db, -45.0f);
  EXPECT_GE(quiet.peak_db, quiet.floor_db + 18.0f);
}

TEST(MicLevelMeter, ResetRestoresTheInitialState) {
  MicLevelMeter m(44100);
  for (int i = 0; i < 100; ++i) m.update(0.3f);
  // `update` does not touch these two, so they are set by hand.
  m.sum = 4;
  m.count = 9;
  m.reset();
  MicLevelMeter fresh(44100);
  EXPECT_EQ(m.block_samples, fresh.block_samples);
  EXPECT_EQ(m.count, 0u);
  EXPECT_EQ(m.sum, 0.0);
  EXPECT_EQ(m.elapsed_secs, 0.0f);
  EXPECT_EQ(m.floor_db, -60.0f);
  EXPECT_EQ(m.peak_db, -36.0f);
  EXPECT_EQ(m.level, 0.0f);
  EXPECT_EQ(m.update(0.1f), fresh.update(0.1f));
}

}  // namespace
}  // namespace velto::audio
