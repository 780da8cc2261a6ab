#pragma once
// An AudioHost for tests: microphones that play queued audio (from WAV files or generated) at
// any rate, channel count and sample format, speakers that record what is played, and a system
// output whose volume and mute are plain values. Faults (failing queries, a stalled or broken
// stream) can be switched on per device.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio/audio_host.h"

namespace velto::platform::audio {

struct FakeInputOptions {
  StreamConfig default_config;
  std::vector<StreamConfigRange> ranges;  // empty: the default configuration only
  uint32_t buffer_frames = 512;           // frames per callback
  // Wall time between callbacks; shorter than the audio a buffer holds plays faster than real time.
  std::chrono::microseconds period{2000};
};

struct PlayedSound {
  DeviceId device = 0;
  std::vector<float> samples;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  float amplitude = 0;
};

class FakeAudioHost final : public AudioHost {
 public:
  FakeAudioHost();
  ~FakeAudioHost() override;

  DeviceId add_input_device(const std::string& name, FakeInputOptions options);
  DeviceId add_output_device(const std::string& name, StreamConfig config = {2, 48000, std::nullopt, SampleFormat::F32});
  void remove_device(DeviceId device);
  void set_default_input(std::optional<DeviceId> device);
  void set_default_output(std::optional<DeviceId> device);
  void rename_device(DeviceId device, const std::string& name);

  // Audio the device's streams deliver next: interleaved float frames at the device's channel
  // count, converted to the stream's format on delivery. For an output device, what its capture
  // streams deliver (the sound it plays). Once the queue is empty the stream keeps
  // calling back with empty buffers, as a device delivering silence would keep calling.
  void queue_input(DeviceId device, const std::vector<float>& interleaved);
  // Waits until every queued frame has been handed to a callback (false on time-out).
  bool wait_drained(DeviceId device, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // A stalled device stops calling back, as a device that vanished without a word.
  void set_stalled(DeviceId device, bool stalled);
  // A stalled device hands over this many more frames of its queue, then stays stalled: a
  // reader the machine lets run now and then; returns once they are handed over. What is still
  // queued is what the streams report as held back.
  void allow_frames(DeviceId device, size_t frames);
  // Calls the error callback of every running stream on the device.
  void raise_stream_error(DeviceId device, const std::string& error);

  // Fault switches.
  void fail_devices(bool fail) { fail_devices_ = fail; }
  void fail_device_name(DeviceId device, bool fail);
  void fail_default_config(DeviceId device, bool fail);
  void fail_supported_configs(DeviceId device, bool fail);
  void fail_build(DeviceId device, std::optional<std::string> error);  // input and output capture
  // Building a stream on the device blocks until the gate opens (a device that hangs).
  void hold_builds(DeviceId device, bool hold);
  // True once a build is waiting at a closed gate.
  bool build_waiting(DeviceId device) const;
  void fail_play_stream(DeviceId device, std::optional<std::string> error);

  // What happened.
  std::vector<StreamConfig> built_configs(DeviceId device) const;
  int default_config_queries(DeviceId device) const;
  int running_streams() const;
  std::vector<PlayedSound> played() const;

  // The system output.
  void set_volume_state(std::optional<uint32_t> volume, std::optional<bool> muted);
  // The system output's name ("Fake Speakers" at first; none: no output to name). Named mute
  // calls reach the system output only under this name; they are logged as "mute <name> true".
  void set_output_name(std::optional<std::string> name);
  std::vector<std::string> volume_log() const;  // "mute true", "volume 40", "read volume", "read mute"

  // AudioHost
  Result<std::vector<DeviceInfo>> devices() override;
  Result<DeviceId> default_input_device() override;
  Result<DeviceId> default_output_device() override;
  Result<std::string> device_name(DeviceId device) override;
  Result<StreamConfig> default_input_config(DeviceId device) override;
  Result<std::vector<StreamConfigRange>> supported_input_configs(DeviceId device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(DeviceId device, const StreamConfig& config, DataCallback data,
                                                          ErrorCallback error) override;
  Result<StreamConfig> default_output_config(DeviceId device) override;
  // Plays what queue_input queued for the output device, as a monitor would deliver it.
  Result<std::unique_ptr<InputStream>> build_output_capture_stream(DeviceId device, const StreamConfig& config,
                                                                   DataCallback data, ErrorCallback error) override;
  Status play(DeviceId device, const std::vector<float>& interleaved, uint16_t channels, uint32_t sample_rate,
              float amplitude) override;
  std::optional<uint32_t> output_volume() override;
  std::optional<bool> output_muted() override;
  Status set_output_muted(bool muted) override;
  Status set_output_volume(uint32_t percent) override;
  std::optional<std::string> output_name() override;
  std::optional<bool> output_muted(const std::string& name) override;
  Status set_output_muted(const std::string& name, bool muted) override;

 private:
  class Stream;
  friend class Stream;
  Result<std::unique_ptr<InputStream>> build_stream(DeviceId device, bool output, const StreamConfig& config,
                                                    DataCallback data, ErrorCallback error);
  struct Device {
    DeviceInfo info;
    FakeInputOptions input;
    StreamConfig output_config;
    std::deque<float> queue;  // interleaved frames waiting for a callback
    bool stalled = false;
    size_t allowance = 0;  // frames a stalled device still hands over
    bool hold_builds = false;
    int builds_waiting = 0;
    bool fail_name = false, fail_default = false, fail_ranges = false;
    std::optional<std::string> build_error, play_error;
    std::vector<StreamConfig> built;
    int default_queries = 0;
    int in_flight = 0;  // buffers taken from the queue but not yet handed over
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<DeviceId, Device> devices_;  // guarded by mu_
  std::vector<Stream*> streams_;        // guarded by mu_
  DeviceId next_id_ = 40;
  std::optional<DeviceId> default_input_, default_output_;
  std::atomic<bool> fail_devices_{false};
  std::vector<PlayedSound> played_;
  std::optional<uint32_t> volume_ = 50;
  std::optional<bool> muted_ = false;
  std::optional<std::string> output_name_ = "Fake Speakers";
  std::vector<std::string> volume_log_;
};

}  // namespace velto::platform::audio
