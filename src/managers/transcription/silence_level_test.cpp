#include "managers/transcription/silence_level.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace velto::transcription {
namespace {

// Frame energies described by runs of (frames, root mean square).
std::vector<float> frames(std::initializer_list<std::pair<size_t, float>> runs) {
  std::vector<float> out;
  for (const auto& [n, energy] : runs) out.insert(out.end(), n, energy);
  return out;
}

constexpr size_t kWindow = 1000;  // 30 s of 30 ms frames

TEST(SilenceLevel, FollowsTheRecordingsFloorAndSpeech) {
  struct Case {
    const char* what;
    std::vector<float> first;  // the first half minute, seeded
    float level;
  } cases[] = {
      {"a loud voice over a room's noise keeps the loud recording's level", frames({{900, 0.0005f}, {100, 0.3f}}),
       SilenceLevel::kLoudest},
      {"a quiet voice over digital silence: 40 dB below its speech", frames({{900, 0.0f}, {100, 0.005f}}), 5e-5f},
      {"a quiet voice over its noise: 3 dB above the noise", frames({{900, 0.0005f}, {100, 0.003f}}),
       0.0005f * 1.41421356f},
      {"a 16-bit file's dither stays silence", frames({{900, 1.5e-5f}, {100, 0.001f}}), SilenceLevel::kQuietest},
      // The speech is the 32nd-loudest frame: 31 knocks are not, 32 frames of them are.
      {"31 frames of knocks before a quiet voice", frames({{900, 0.0f}, {31, 0.9f}, {69, 0.005f}}), 5e-5f},
      {"32 frames of them are a loud voice", frames({{900, 0.0f}, {32, 0.9f}, {68, 0.005f}}), SilenceLevel::kLoudest},
      // The floor is the 10th percentile: the 101st-quietest of 1,000 frames.
      {"100 quieter frames are below the floor", frames({{100, 0.0001f}, {900, 0.001f}}), 0.001f * 1.41421356f},
      {"101 make it", frames({{101, 0.0001f}, {899, 0.001f}}), 0.0001f * 1.41421356f},
      {"the floor of the first half minute counts from its start", frames({{500, 0.001f}, {500, 0.0001f}}),
       0.0001f * 1.41421356f},
      {"fewer frames than the speech takes: the floor alone", frames({{20, 0.0f}, {10, 0.005f}}),
       SilenceLevel::kQuietest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SilenceLevel level(kWindow);
    level.seed(c.first);
    EXPECT_FLOAT_EQ(level.level(), c.level);
  }
}

// Past the first half minute, the floor is that of the last 30 s, looked at every 32 frames.
TEST(SilenceLevel, TheFloorFollowsTheLastHalfMinute) {
  SilenceLevel level(kWindow);
  level.seed(frames({{kWindow, 0.001f}}));
  EXPECT_FLOAT_EQ(level.level(), 0.001f * 1.41421356f);
  // A quieter room from frame 1000 on: 101 of its frames (1000 to 1100) make the floor of the
  // look at frame 1120, the frames after them as loud as before.
  size_t f = kWindow;
  for (; f <= 1100; ++f) level.push(f, 0.0001f);
  for (; f < 1120; ++f) level.push(f, 0.001f);
  EXPECT_FLOAT_EQ(level.level(), 0.001f * 1.41421356f) << "not looked at since frame 1088";
  level.push(f++, 0.001f);
  EXPECT_FLOAT_EQ(level.level(), 0.0001f * 1.41421356f);
  // Frames seeded are not counted twice when they are given.
  SilenceLevel again(kWindow);
  again.seed(frames({{kWindow, 0.001f}}));
  for (size_t k = 0; k < kWindow; ++k) again.push(k, 0.0001f);
  EXPECT_FLOAT_EQ(again.level(), 0.001f * 1.41421356f);
}

TEST(SilenceLevel, AQuietVoiceIsRaisedToAnOrdinaryLevelForTheDetector) {
  struct Case {
    float speech;
    float gain;
  } cases[] = {
      {0.005f, 20.0f},                 // -46 dBFS: raised by 26 dB to -20 dBFS
      {0.1f, 1.0f},     {0.3f, 1.0f},  // louder is left as it is
      {1e-5f, 1000.0f},                // at most 60 dB
      {0.0f, 1.0f},                    // nothing but silence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speech);
    SilenceLevel level(kWindow);
    level.seed(frames({{900, 0.0f}, {100, c.speech}}));
    EXPECT_FLOAT_EQ(level.voice_gain(), c.gain);
  }
}

}  // namespace
}  // namespace velto::transcription
