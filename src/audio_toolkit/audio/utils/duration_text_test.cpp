/*
 * One table checks the choice of unit and the trimming of zeros: 12500 µs becomes 12.5 ms, the
 * inner zeros of 1.004 s stay, and zero falls through to nanoseconds.
 */
#include "audio_toolkit/audio/utils/duration_text.h"

#include <gtest/gtest.h>

namespace velto::audio {
namespace {

using namespace std::chrono;

TEST(DurationText, ShortFormWithUnit) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {microseconds(850), "850µs"}, {microseconds(12500), "12.5ms"}, {milliseconds(1200), "1.2s"},
      {milliseconds(1004), "1.004s"}, {milliseconds(3), "3ms"},       {nanoseconds(42), "42ns"},
      {seconds(0), "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace velto::audio
