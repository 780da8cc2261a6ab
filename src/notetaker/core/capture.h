#pragma once
// Meeting capture: one thread ("velto-notetaker-capture") owns the microphone stream, the stream
// of what the default output device plays, and the two WAV files they go to ("me.wav" and
// "them.wav" in the meeting's folder). The tracks are kept aligned with a pause-aware recording
// clock (silence fills any lag of more than half a second), the latest levels and the time of
// the last sound on each side are published for the meters and the auto-stop, and the raw
// samples are handed to the live transcript.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/resampler/mic_level_meter.h"
#include "notetaker/core/meeting_wav.h"
#include "platform/audio/audio_host.h"
#include "utils/channel.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace velto::notetaker {

// Wall-clock time (the meeting id, start times, the last sound heard). Tests fix it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
WallClock system_wall_clock();
int64_t wall_ms(const WallClock& wall);

// Recording time: monotonic, paused time excluded. Any thread.
class RecordingClock {
 public:
  RecordingClock(std::shared_ptr<Clock> clock) : clock_(std::move(clock)), started_(clock_->now()) {}  // NOLINT
  // (now - started) - paused total - the pause going on, each step saturating at zero.
  std::chrono::nanoseconds elapsed() const;
  int64_t elapsed_ms() const;
  bool paused() const;
  // False when already paused.
  bool pause();
  // Adds the pause's length to the total; false when not paused.
  bool resume();

 private:
  std::shared_ptr<Clock> clock_;
  const Clock::TimePoint started_;
  mutable std::mutex mu_;
  std::chrono::nanoseconds paused_total_{0};  // guarded by mu_
  std::optional<Clock::TimePoint> paused_since_;       // guarded by mu_
};

// The latest levels (0..1) and when each side was last heard (wall ms, 0 until then); written by
// the capture with relaxed stores, read by anyone without a lock.
struct CaptureLevels {
  std::atomic<int64_t> last_mic_sound_ms{0};
  std::atomic<int64_t> last_system_sound_ms{0};
  std::atomic<float> mic{0};
  std::atomic<float> system{0};
};

// Samples of one track on their way to the live transcript, which drains them at its own pace.
// Nothing is kept until the consumer marks the feed active. Any thread.
class SampleFeed {
 public:
  void push(std::span<const float> samples);
  void push_silence(uint64_t n);
  // Moves every sample out.
  std::vector<float> take();

  std::atomic<uint32_t> sample_rate{0};  // 0 until the capture opens the track's file
  std::atomic<bool> active{false};       // set by the consumer while it consumes

 private:
  std::mutex mu_;
  std::vector<float> samples_;  // guarded by mu_
};

enum class ChunkSource { Mic, System, Wake };

// Mono samples of one stream buffer at that stream's rate; Wake carries none and only ends the
// capture's wait.
struct CaptureChunk {
  ChunkSource source = ChunkSource::Mic;
  std::vector<float> samples;
};

// Interleaved device samples -> one mono sample per frame (the mean of its channels; the last
// frame may be shorter), integers scaled into -1..1. Formats other than I16, U16, I32, F32 and
// F64 fail with "unsupported sample format {}".
Result<std::vector<float>> mono_from_device(platform::audio::SampleFormat format, const void* data, size_t samples,
                                            uint16_t channels);

// One WAV track kept aligned with the recording clock.
class TrackWriter {
 public:
  TrackWriter(std::unique_ptr<WavTrackFile> file, std::shared_ptr<const RecordingClock> clock,
              std::shared_ptr<SampleFeed> feed, uint32_t sample_rate);
  // Samples the track should hold at the clock's elapsed time now.
  uint64_t expected() const;
  // Pads with silence first when the track lags the clock by more than half a second.
  Status write_chunk(std::span<const float> samples);
  // Pads up to the clock when it lags by more than half a second.
  Status pad_to_clock();
  Status refresh_header() { return file_->refresh_header(); }
  // pad_to_clock, then the finished file.
  Status finish();
  uint64_t written() const { return written_; }

 private:
  std::unique_ptr<WavTrackFile> file_;
  std::shared_ptr<const RecordingClock> clock_;
  std::shared_ptr<SampleFeed> feed_;
  uint64_t written_ = 0;
  uint32_t sample_rate_;
};

// What a finished capture leaves.
struct CaptureResult {
  std::filesystem::path me_path;
  std::optional<std::filesystem::path> them_path;  // absent when no system stream opened
  std::optional<std::string> notice;               // present exactly when them_path is absent
  uint64_t duration_ms = 0;
};

// The one answer of a starting capture: nothing (running) or the error text; closed without an
// answer when the capture ended before it could tell. The starter waits on its clock. Any thread.
class StartResult {
 public:
  void send(std::optional<std::string> value);
  void close();
  enum class Outcome { Running, Failed, Closed, TimedOut };
  // Waits until an answer, the close, or `timeout` of `clock` time; `error` gets a failure text.
  Outcome wait(Clock& clock, std::chrono::nanoseconds timeout, std::string& error);

 private:
  std::mutex mu_;
  std::optional<std::optional<std::string>> value_;  // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
  StopSignal arrived_;
};

// State shared by the capture thread, its starter and the readers of levels and feeds.
struct CaptureShared {
  explicit CaptureShared(std::shared_ptr<Clock> clock)
      : clock(std::make_shared<RecordingClock>(std::move(clock))) {}
  std::atomic<bool> stop{false};
  CaptureLevels levels;
  std::shared_ptr<RecordingClock> clock;
  std::shared_ptr<SampleFeed> mic_feed = std::make_shared<SampleFeed>();
  std::shared_ptr<SampleFeed> system_feed = std::make_shared<SampleFeed>();

  // Sets the stop flag and ends the capture's current wait.
  void request_stop();
  // The capture's wait: set by the capture thread before it waits for chunks.
  void set_wake(Channel<CaptureChunk>::Sender wake);

 private:
  std::mutex wake_mu_;
  Channel<CaptureChunk>::Sender wake_;  // guarded by wake_mu_
};

// Connects to the sound server for one recording.
using AudioHostSource = std::function<Result<std::shared_ptr<platform::audio::AudioHost>>()>;

struct CaptureContext {
  AudioHostSource host_source;  // its failure counts as no microphone
  std::shared_ptr<StartResult> start;
  std::filesystem::path dir;
  std::shared_ptr<CaptureShared> shared;
  std::shared_ptr<Clock> clock;  // the 500 ms tick
  WallClock wall;
};

// The capture thread's body, from opening the streams to the finished files; the error texts
// are the user's ("No microphone found", "Could not open the microphone: {}") or the WAV
// writer's.
Result<CaptureResult> start_capture(CaptureContext ctx);

// The running capture as the recording holds it. Dropping it without `finish` asks the thread
// to stop and hands it to `orphans` (which joins it later), so a start that gave up never
// waits for a device that hangs.
class CaptureHandle {
 public:
  using Orphans = std::function<void(std::jthread)>;
  CaptureHandle(std::shared_ptr<CaptureShared> shared, Orphans orphans) : shared_(std::move(shared)), orphans_(std::move(orphans)) {}
  ~CaptureHandle();
  CaptureHandle(CaptureHandle&&) = delete;

  // Starts the thread; the error is the system's text.
  Status spawn(CaptureContext ctx);
  // Sets the stop flag, joins the thread and gives its result ("capture thread panicked" when
  // its body ended by an exception).
  Result<CaptureResult> finish();
  // Tells the thread to stop and lets it end on its own.
  void abandon();
  const std::shared_ptr<CaptureShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<CaptureShared> shared_;
  Orphans orphans_;
  std::jthread thread_;
  std::shared_ptr<std::optional<Result<CaptureResult>>> result_ = std::make_shared<std::optional<Result<CaptureResult>>>();
};

inline constexpr const char* kCaptureTarget = "nodra_app_lib::notetaker::capture";
inline constexpr const char* kNoMicrophone = "No microphone found";
inline constexpr const char* kNoOutputNotice = "No audio output device found; only your microphone was recorded.";

}  // namespace velto::notetaker
