#include "platform/audio/pulse_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/audio/sound_server_fixture.h"
#include "support/eventually.h"

namespace velto::platform::audio {
namespace {

using namespace std::chrono_literals;

class PulseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "pulseaudio could not start here";
    auto host = connect_pulse_host("Velto test");
    if (!host) GTEST_SKIP() << "cannot connect to the private sound server: " << host.error();
    host_ = std::move(host).value();
  }
  testing::PrivateSoundServer server_;
  std::unique_ptr<AudioHost> host_;
};

TEST_F(PulseHostTest, ListsDevicesAndDefaults) {
  auto devices = host_->devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  std::optional<DeviceInfo> mic, speakers;
  for (const auto& d : *devices) {
    if (d.name == "Test_Microphone") mic = d;
    if (d.name == "Test_Speakers") speakers = d;
    EXPECT_EQ(d.name.find("Monitor"), std::string::npos) << "monitor sources are not microphones";
  }
  ASSERT_TRUE(mic && speakers);
  EXPECT_TRUE(mic->has_input);
  EXPECT_TRUE(speakers->has_output);
  EXPECT_EQ(host_->default_input_device().value(), mic->id);
  EXPECT_EQ(host_->default_output_device().value(), speakers->id);
  EXPECT_EQ(host_->device_name(mic->id).value(), "Test_Microphone");
  auto config = host_->default_input_config(mic->id);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->sample_rate, 44100u);
  EXPECT_EQ(config->channels, 2u);
  auto ranges = host_->supported_input_configs(mic->id);
  ASSERT_TRUE(ranges.ok());
  EXPECT_EQ(ranges->front().format, SampleFormat::F32);
}

TEST_F(PulseHostTest, OutputVolumeAndMute) {
  ASSERT_TRUE(host_->set_output_volume(40).ok());
  EXPECT_EQ(host_->output_volume(), 40u);
  ASSERT_TRUE(host_->set_output_muted(true).ok());
  EXPECT_EQ(host_->output_muted(), true);
  ASSERT_TRUE(host_->set_output_muted(false).ok());
  EXPECT_EQ(host_->output_muted(), false);
  ASSERT_TRUE(host_->set_output_volume(100).ok());
}

// What is played on the speakers comes back through the microphone (a remap of the speakers'
// monitor here) and through the capture of the output device itself.
TEST_F(PulseHostTest, AnOutputIsMutedAndReadByItsName) {
  EXPECT_EQ(host_->output_name(), "velto_out");
  ASSERT_TRUE(host_->set_output_muted("velto_out", true).ok());
  EXPECT_EQ(host_->output_muted("velto_out"), true);
  EXPECT_EQ(host_->output_muted(), true);
  ASSERT_TRUE(host_->set_output_muted("velto_out", false).ok());
  EXPECT_EQ(host_->output_muted(), false);
  EXPECT_EQ(host_->output_muted("no_such_output"), std::nullopt);
  EXPECT_FALSE(host_->set_output_muted("no_such_output", true).ok());
}

TEST_F(PulseHostTest, CapturesWhatIsPlayed) {
  auto mic = host_->default_input_device().value();
  auto speakers = host_->default_output_device().value();
  for (bool output : {false, true}) {
    SCOPED_TRACE(output ? "output capture of the speakers" : "microphone");
    std::mutex mu;
    std::vector<float> captured;
    std::atomic<bool> error{false};
    StreamConfig config{1, 16000, std::nullopt, SampleFormat::F32};
    auto on_data = [&](const void* data, size_t n) {
      std::lock_guard lock(mu);
      const auto* f = static_cast<const float*>(data);
      captured.insert(captured.end(), f, f + n);
    };
    auto on_error = [&](const std::string&) { error = true; };
    auto stream = output ? host_->build_output_capture_stream(speakers, config, on_data, on_error)
                         : host_->build_input_stream(mic, config, on_data, on_error);
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE((*stream)->play().ok());
    std::vector<float> tone(2 * 7200);  // 0.3 s
    for (size_t i = 0; i < tone.size() / 2; ++i)
      tone[2 * i] = tone[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / 24000));
    ASSERT_TRUE(host_->play(speakers, tone, 2, 24000, 1.0f).ok());
    auto peak = [&] {
      std::lock_guard lock(mu);
      float p = 0;
      for (float x : captured) p = std::max(p, std::fabs(x));
      return p;
    };
    testing_support::eventually([&] { return peak() >= 0.2f; }, testing_support::kPatience);
    stream->reset();
    EXPECT_FALSE(error.load());
    EXPECT_GT(peak(), 0.2f);
  }
  EXPECT_FALSE(host_->build_output_capture_stream(mic, {}, [](const void*, size_t) {}, nullptr).ok())
      << "a microphone has no output to capture";
}

// A reader slower than the audio it reads (a busy machine) falls behind the server, which holds
// the rest for it: the stream says how much, so a stop can wait for it.
TEST_F(PulseHostTest, AStreamSaysHowMuchTheServerHoldsForASlowReader) {
  auto mic = host_->default_input_device().value();
  StreamConfig config{1, 16000, std::nullopt, SampleFormat::F32};
  std::atomic<bool> slow{true};
  auto on_data = [&](const void*, size_t n) {
    // Half as long again as the audio handed over takes to say.
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(n * 1'500'000 / 16000));
  };
  auto stream = host_->build_input_stream(mic, config, on_data, [](const std::string&) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  std::optional<std::chrono::microseconds> held;
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        held = (*stream)->held_back();
        return held && *held >= 300ms;
      },
      testing_support::kPatience))
      << (held ? std::to_string(held->count()) + " µs held" : "nothing said");
  // Once the reader keeps up again, the server hands the rest over and holds back little.
  slow = false;
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        held = (*stream)->held_back();
        return held && *held < 300ms;
      },
      testing_support::kPatience))
      << (held ? std::to_string(held->count()) + " µs held" : "nothing said");
  stream->reset();
}

}  // namespace
}  // namespace velto::platform::audio
