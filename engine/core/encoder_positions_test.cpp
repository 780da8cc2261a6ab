// The audio an encoder's positions were made for, and the warning for a run past it.
#include "engine/core/encoder_positions.h"

#include <gtest/gtest.h>

#include "engine/include/transcribe.h"
#include "engine/testing/log_capture.h"

namespace {

using velto::engine_testing::LogCapture;

// The first row works out as 5000 * 8 * 160 * 1000 / 16000 = 400000. The last four rows put a zero
// or a negative number in one factor each, a different factor every time, and expect 0.
TEST(EncoderPositions, HoldTheAudioOfTheirFramesOrNoneWhenAFactorIsMissing) {
  const struct {
    int64_t positions, subsampling, hop, rate, want;
  } cases[] = {
      {5000, 8, 160, 16000, 400000},  // 80 ms frames
      {50, 8, 160, 16000, 4000},
      {7, 4, 100, 16000, 175},         // 175 ms exactly
      {7, 4, 101, 16000, 176},         // 176.75 ms, truncated
      {0, 8, 160, 16000, 0},
      {50, 0, 160, 16000, 0},
      {50, 8, -1, 16000, 0},
      {50, 8, 160, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcribe::positions_audio_ms(c.positions, c.subsampling, c.hop, c.rate), c.want)
        << c.positions << " x " << c.subsampling << " x " << c.hop << " / " << c.rate;
  }
}

TEST(EncoderPositions, OnlyARunPastThemIsWarnedOf) {
  const struct {
    // Each row's seconds match its frames at 80 ms a frame, as 151 * 0.08 = 12.08, which the
    // message rounds to 12.1.
    int32_t frames, positions;
    double seconds;
    const char* want;  // null: no line
  } cases[] = {
      {151, 50, 12.08,
       "fam run: audio is 12.1 s (151 encoder frames), beyond the 50 frames (~4 s) this model's positions were made "
       "for; transcription may be degraded. Split long audio into shorter segments. See "
       "transcribe_capabilities.max_audio_ms."},
      {51, 50, 4.08, "fam run: audio is 4.1 s (51 encoder frames), beyond the 50 frames (~4 s)"},
      {50, 50, 4.0, nullptr},
      {151, 0, 12.08, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    // Made anew for each row and before the call, so that a row is judged by its own lines.
    const LogCapture log;
    // The limit of 4000 ms is what 50 positions of 80 ms hold, hence "~4 s" in the expected text.
    transcribe::warn_past_positions("fam run", c.frames, c.positions, c.seconds, 4000);
    if (c.want == nullptr) {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
      EXPECT_TRUE(log.contains(c.want, TRANSCRIBE_LOG_WARN)) << log.dump();
    }
  }
}

}  // namespace
