#pragma once
// The recorder object: the voice-activity detector and callbacks handed to each worker, and the
// worker that owns the microphone while the stream is open. Callers serialise access (the
// audio recording manager keeps it behind its `recorder` mutex).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/recorder/recorder_worker.h"

namespace velto::audio {

// A resolved capture device; absent means the system default, looked up at open time.
struct InputDevice {
  pa::DeviceId id = 0;
  bool is_default = false;
  bool operator==(const InputDevice&) const = default;
};

// True for error texts that say the microphone was refused ("permission denied", ...).
bool is_permission_denied_error(std::string_view text);

class AudioRecorder {
 public:
  struct Options {
    std::optional<uint16_t> selected_channel;
    std::shared_ptr<SharedDetector> detector;  // optional
    uint64_t frame_size = 0;
    uint64_t normal_hangover = 0;
    uint64_t long_hangover = 0;
    std::shared_ptr<LevelCallback> level_callback;
    std::shared_ptr<SampleCallback> sample_callback;
    std::chrono::milliseconds pause_timeout{2000};
    velto::Clock* clock = &real_clock();  // see RecorderWorkerConfig
  };

  AudioRecorder(pa::AudioHost& host, Options options);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Starts a worker on the device (the system default when absent) unless a healthy one runs,
  // and waits for it to report. Errors: "No input device found", the worker's failure text,
  // "Failed to initialize microphone worker: {}".
  Status open(std::optional<InputDevice> device);
  // Sends Cmd::Start and returns the first-chunk notification's receiver at once.
  Result<Channel<Unit>::Receiver> start(uint8_t mode);
  // Sends Cmd::Stop and waits (without a time-out) for the recording; `summary`, when given,
  // gets what the microphone delivered during it.
  Result<std::vector<float>> stop(CaptureSummary* summary = nullptr);
  // Ends the worker and forgets the device.
  void shutdown();

  bool has_worker() const { return static_cast<bool>(commands_); }
  // The stream reported an error, or the worker thread has ended.
  bool is_dead() const;
  std::optional<InputDevice> device() const { return device_; }
  std::shared_ptr<StreamErrorFlag> stream_error() const { return stream_error_; }
  std::shared_ptr<InputConfigCache> config_cache() const { return config_cache_; }
  const Options& options() const { return options_; }
  // The input channel the next worker takes (none averages all channels); a running worker
  // keeps the channel it was opened with.
  void set_selected_channel(std::optional<uint16_t> channel) { options_.selected_channel = channel; }

 private:
  pa::AudioHost& host_;
  Options options_;
  std::shared_ptr<InputConfigCache> config_cache_ = std::make_shared<InputConfigCache>();
  std::shared_ptr<StreamErrorFlag> stream_error_ = std::make_shared<StreamErrorFlag>(false);
  Channel<Cmd>::Sender commands_;
  std::optional<InputDevice> device_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> worker_finished_;
};

}  // namespace velto::audio
