/*
 * Runs a fake host through what a recording client does: add devices, build and start a stream,
 * queue or stall audio, then check what arrived. Callbacks come from another thread while the test
 * body sleeps or waits, so the collected samples sit behind a mutex and the call counters are
 * locked or atomic.
 */
#include "platform/audio/fake_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

namespace velto::platform::audio {
namespace {

using namespace std::chrono_literals;

TEST(FakeAudioHost, DeliversQueuedAudioInTheStreamFormat) {
  FakeAudioHost host;
  FakeInputOptions o;
  o.default_config = {2, 48000, std::nullopt, SampleFormat::I16};
  o.buffer_frames = 3;
  o.period = 1ms;
  auto mic = host.add_input_device("Mic", o);
  std::mutex mu;
  std::vector<int16_t> got;
  int calls = 0;
  auto stream = host.build_input_stream(
      mic, o.default_config,
      [&](const void* data, size_t n) {
        std::lock_guard lock(mu);
        ++calls;
        const auto* s = static_cast<const int16_t*>(data);
        got.insert(got.end(), s, s + n);
      },
      nullptr);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->play().ok());
  host.queue_input(mic, {0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 0.25f, 0.125f, 0.0f});
  ASSERT_TRUE(host.wait_drained(mic));
  std::lock_guard lock(mu);
  // Samples scale by 32768: 0.5 becomes 16384, and 1.0 would become 32768, one past the 16-bit
  // range, so it is held at 32767, while -1.0 fits as -32768.
  EXPECT_EQ(got, (std::vector<int16_t>{16384, -16384, 32767, -32768, 0, 8192, 4096, 0}));
  // Eight samples on two channels are four frames, so two buffers are needed; empty buffers may
  // add further calls, hence no exact count.
  EXPECT_GE(calls, 2);  // 3 frames per buffer
}

TEST(FakeAudioHost, StallsErrorsAndRecordsPlayback) {
  FakeAudioHost host;
  FakeInputOptions o;
  o.default_config = {1, 16000, std::nullopt, SampleFormat::F32};
  o.period = 1ms;
  auto mic = host.add_input_device("Mic", o);
  auto out = host.add_output_device("Speakers");
  std::atomic<int> calls{0};
  std::string error;
  auto stream = host.build_input_stream(
      mic, o.default_config, [&](const void*, size_t) { ++calls; }, [&](const std::string& e) { error = e; });
  ASSERT_TRUE((*stream)->play().ok());
  while (calls < 3) std::this_thread::sleep_for(1ms);
  host.set_stalled(mic, true);
  std::this_thread::sleep_for(5ms);
  // Read only after a pause of several periods, so a callback already under way when the stall
  // began is counted.
  int stalled_at = calls;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, stalled_at);
  host.raise_stream_error(mic, "gone");
  EXPECT_EQ(error, "gone");
  EXPECT_EQ(host.running_streams(), 1);
  stream->reset();
  EXPECT_EQ(host.running_streams(), 0);

  ASSERT_TRUE(host.play(out, {0.1f, 0.2f}, 2, 48000, 0.5f).ok());
  EXPECT_FALSE(host.play(mic, {0.1f}, 1, 48000, 1.0f).ok());
  ASSERT_EQ(host.played().size(), 1u);
  EXPECT_EQ(host.played()[0].amplitude, 0.5f);
}

}  // namespace
}  // namespace velto::platform::audio
