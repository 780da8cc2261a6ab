// The recorder over a real (private) PulseAudio server: what is played on the speakers comes
// back through the microphone, resampled to 16 kHz.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_toolkit/audio/recorder/audio_recorder.h"
#include "platform/audio/pulse_host.h"
#include "platform/audio/sound_server_fixture.h"
#include "support/eventually.h"

namespace velto::audio {
namespace {

using namespace std::chrono_literals;

TEST(RecorderOverPulseAudio, RecordsWhatIsPlayed) {
  platform::audio::testing::PrivateSoundServer server;
  if (!server.running()) GTEST_SKIP() << "pulseaudio could not start here";
  auto host = platform::audio::connect_pulse_host("Velto test");
  if (!host) GTEST_SKIP() << host.error();

  std::mutex mu;
  float live_peak = 0;
  AudioRecorder::Options o;
  o.sample_callback = std::make_shared<SampleCallback>([&](std::span<const float> s) {
    std::lock_guard lock(mu);
    for (float x : s) live_peak = std::max(live_peak, std::fabs(x));
  });
  {
    AudioRecorder rec(**host, o);
    ASSERT_TRUE(rec.open(std::nullopt).ok());
    auto first = rec.start(0);
    ASSERT_TRUE(first.ok());
    // The stream runs: the first chunk after the start arrives.
    ASSERT_TRUE(first->recv().has_value());

    std::vector<float> tone(2 * 9600);  // 0.2 s at 48 kHz, stereo
    for (size_t i = 0; i < tone.size() / 2; ++i)
      tone[2 * i] = tone[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / 48000));
    auto speakers = (*host)->default_output_device();
    ASSERT_TRUE(speakers.ok());
    ASSERT_TRUE((*host)->play(*speakers, tone, 2, 48000, 1.0f).ok());
    auto heard = [&] {
      std::lock_guard lock(mu);
      return live_peak > 0.2f;
    };
    testing_support::eventually(heard, testing_support::kPatience);
    auto samples = rec.stop();
    ASSERT_TRUE(samples.ok()) << samples.error();
    EXPECT_TRUE(heard());
    float peak = 0;
    for (float x : *samples) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.2f);
    EXPECT_LT(peak, 0.7f);
    EXPECT_EQ(samples->size() % 480, 0u);
    EXPECT_FALSE(rec.is_dead());
  }
}

}  // namespace
}  // namespace velto::audio
