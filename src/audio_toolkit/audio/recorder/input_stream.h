#pragma once
// Opens the microphone for the recorder worker: chooses the stream configuration, creates the
// capture ring, builds and starts the input stream. The capture callback converts each buffer
// to mono float (one selected channel, or the mean of all) and writes what fits into the ring.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio_toolkit/audio/recorder/capture_ring.h"
#include "platform/audio/audio_host.h"

namespace velto::audio {

namespace pa = velto::platform::audio;

// Shared between the worker (which writes paused) and the capture callback.
struct CaptureControl {
  std::atomic<uint64_t> dropped{0};  // samples the callback could not store since last taken
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> paused{false};  // set by the callback after its last ring write
};

// The configuration last used for a named device, so that re-opens skip the device queries.
struct InputConfigCache {
  struct Entry {
    std::string device_name;
    pa::StreamConfig config;
  };
  std::mutex mu;
  std::optional<Entry> entry;  // guarded by mu
};

using StreamErrorFlag = std::atomic<bool>;

// What the capture callback holds; it is called on the audio service's real-time thread and
// takes no lock, allocates nothing and logs nothing.
struct CaptureCallbackState {
  RingProducer producer;
  std::optional<uint16_t> selected_channel;  // present only when smaller than the channel count
  uint16_t channels = 1;
  std::shared_ptr<CaptureControl> control;
};

// One buffer of `samples` interleaved samples of format F.
template <pa::SampleFormat F>
void capture_callback(CaptureCallbackState& state, const void* data, size_t samples);
// The same for a runtime format; false for a format that cannot be captured.
bool capture_buffer(pa::SampleFormat format, CaptureCallbackState& state, const void* data, size_t samples);
bool is_capturable(pa::SampleFormat format);

// Format preference when several ranges contain the default rate: F32, then I16, then I32.
int format_rank(pa::SampleFormat format);

Result<pa::StreamConfig> choose_input_config(pa::AudioHost& host, pa::DeviceId device);

struct BuiltInputStream {
  std::unique_ptr<pa::InputStream> stream;  // capture runs until this is dropped
  uint32_t sample_rate = 0;
  RingConsumer consumer;
};

// Errors: "Failed to fetch preferred config: {}", "Unsupported sample format: {}", "Failed to
// build input stream: {}", "Failed to start microphone stream: {}".
Result<BuiltInputStream> build_input_stream(pa::AudioHost& host, pa::DeviceId device, InputConfigCache& cache,
                                            std::optional<uint16_t> selected_channel,
                                            std::shared_ptr<CaptureControl> control,
                                            std::shared_ptr<StreamErrorFlag> stream_error);

}  // namespace velto::audio
