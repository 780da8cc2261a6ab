#pragma once
// The recorder worker's capture state and the per-chunk and per-frame steps that turn drained
// device-rate samples into the 16 kHz recording: level metering, resampling, framing and the
// voice-activity gate. Everything here runs on the recorder worker thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "utils/channel.h"
#include "audio_toolkit/audio/resampler/mic_level_meter.h"
#include "audio_toolkit/audio/resampler/stream_resampler.h"
#include "audio_toolkit/vad/voice_activity_detector.h"

namespace velto::audio {

using LevelCallback = std::function<void(float)>;
using SampleCallback = std::function<void(std::span<const float>)>;
struct Unit {};

// What the microphone delivered during one recording, before the voice gate kept or dropped
// any of it: a recording that kept nothing may still have heard sound.
struct CaptureSummary {
  uint64_t input_samples = 0;  // device-rate samples delivered while recording
  float peak = 0;              // the largest magnitude among them (0..1 for a sane device)
  // Nothing anybody could hear: no samples, or none reaching -80 dBFS. A microphone that hears a
  // room, however quiet, goes above that; a muted input, and the dither a sound server adds to
  // it (a few steps of 16-bit audio), stays below.
  bool silent() const { return input_samples == 0 || !(peak >= kAudible); }
  static constexpr float kAudible = 1e-4f;
};

// The detector shared by the recorder object and its worker.
struct SharedDetector {
  explicit SharedDetector(std::unique_ptr<VoiceActivityDetector> d) : detector(std::move(d)) {}
  std::mutex mu;
  std::unique_ptr<VoiceActivityDetector> detector;  // guarded by mu
};

struct RecorderWorkerState {
  using Clock = std::chrono::steady_clock;

  RecorderWorkerState(StreamResampler r, uint32_t rate) : resampler(std::move(r)), meter(rate), sample_rate(rate) {}

  std::optional<Channel<Unit>::Sender> first_chunk;  // answered by the first chunk after a start
  StreamResampler resampler;
  std::vector<float> recording;
  Clock::time_point stream_start = Clock::now();
  std::optional<Clock::time_point> start_command;
  MicLevelMeter meter;
  std::shared_ptr<SharedDetector> detector;
  uint64_t frame_size = 0;
  uint64_t normal_hangover = 0;
  uint64_t long_hangover = 0;
  std::shared_ptr<LevelCallback> level_callback;
  std::shared_ptr<SampleCallback> sample_callback;
  uint64_t drain_chunk = 1;
  CaptureSummary capture;  // of the recording in progress
  uint64_t recording_dropped_total = 0;
  bool dropped_warned = false;
  bool first_audio = false;
  uint8_t start_mode = 1;
  uint32_t sample_rate = 0;
};

// One contiguous piece drained from the capture ring. With `discard` nothing is metered or kept.
void process_capture_chunk(RecorderWorkerState& state, bool discard, std::span<const float> samples);

// Hands one whole 16 kHz frame to the gate (modes 1 and 2 with a detector) or straight into the
// recording; kept samples also go to the sample callback. A detector error keeps the frame.
void deliver_frame(std::span<const float> frame, uint8_t start_mode, SharedDetector* detector,
                   const SampleCallback* sample_callback, std::vector<float>& recording);

// At a stop: flushes the resampler's input block and its output delay, then pads the last
// partial frame with zeros and delivers it.
void finish_resampler(RecorderWorkerState& state);

}  // namespace velto::audio
