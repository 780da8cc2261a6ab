#pragma once
// The narrow audio service the application needs from the operating system: input devices and
// capture streams, output devices and playback, and the system output's volume and mute.
// PulseAudio serves it on Linux (pulse_host.h); FakeAudioHost (fake_host.h) serves tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace velto::platform::audio {

enum class SampleFormat : uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample of the format.
size_t sample_format_bytes(SampleFormat format);

using DeviceId = uint32_t;

struct BufferSizeRange {
  uint32_t min_frames = 0;
  uint32_t max_frames = 0;
};

// A configuration a stream can be built with.
struct StreamConfig {
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
  std::optional<BufferSizeRange> buffer_size;  // unknown when absent
  SampleFormat format = SampleFormat::F32;
};

// A range of sample rates a device supports for one channel count and format.
struct StreamConfigRange {
  uint16_t channels = 1;
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;
  SampleFormat format = SampleFormat::F32;
};

struct DeviceInfo {
  DeviceId id = 0;
  std::string name;
  bool has_input = false;
  bool has_output = false;
};

// Receives one buffer of interleaved samples in the stream's format: `samples` counts single
// samples (frames × channels). Called on the audio service's real-time thread.
using DataCallback = std::function<void(const void* data, size_t samples)>;
// Called when the stream breaks (device gone, server lost). May run on any thread.
using ErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. Dropping it stops capture; no callback runs after the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
  // The audio the service has captured for this stream that the callback has not had yet, as
  // time at the stream's rate: what a reader that fell behind is still owed. None when the
  // service cannot say.
  virtual std::optional<std::chrono::microseconds> held_back() { return std::nullopt; }
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Every device, in the service's order.
  virtual Result<std::vector<DeviceInfo>> devices() = 0;
  virtual Result<DeviceId> default_input_device() = 0;
  virtual Result<DeviceId> default_output_device() = 0;
  virtual Result<std::string> device_name(DeviceId device) = 0;

  virtual Result<StreamConfig> default_input_config(DeviceId device) = 0;
  virtual Result<std::vector<StreamConfigRange>> supported_input_configs(DeviceId device) = 0;
  // Builds (but does not start) an input stream; switches the device to the configuration's
  // rate when it runs at another.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(DeviceId device, const StreamConfig& config,
                                                                  DataCallback data, ErrorCallback error) = 0;

  virtual Result<StreamConfig> default_output_config(DeviceId device) = 0;
  // Builds (but does not start) a stream that captures what the output device plays (its
  // monitor), with the given configuration.
  virtual Result<std::unique_ptr<InputStream>> build_output_capture_stream(DeviceId device, const StreamConfig& config,
                                                                           DataCallback data, ErrorCallback error) = 0;
  // Plays interleaved float samples on a device at the given amplitude and returns once the
  // service has taken them, before they are heard.
  virtual Status play(DeviceId device, const std::vector<float>& interleaved, uint16_t channels,
                      uint32_t sample_rate, float amplitude) = 0;

  // The system output's state: volume in percent (0..100, more when over-amplified) and mute.
  virtual std::optional<uint32_t> output_volume() = 0;
  virtual std::optional<bool> output_muted() = 0;
  virtual Status set_output_muted(bool muted) = 0;
  virtual Status set_output_volume(uint32_t percent) = 0;
  // The system output's name as the sound server knows it (it stays the same across restarts of
  // the server and of the application); absent when there is no output or it cannot be read.
  virtual std::optional<std::string> output_name() = 0;
  // The mute of one output by that name, whether it is the system output now or not: absent, and
  // an error, when no output has the name.
  virtual std::optional<bool> output_muted(const std::string& name) = 0;
  virtual Status set_output_muted(const std::string& name, bool muted) = 0;
};

}  // namespace velto::platform::audio
