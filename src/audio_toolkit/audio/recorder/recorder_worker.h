#pragma once
// The thread that owns one open microphone. It builds the input stream and reports once whether
// that worked, then drains the capture ring in steps of at most 50 ms, turns what it drains into
// the 16 kHz recording, and answers Start / Stop / Shutdown commands in order.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "audio_toolkit/audio/recorder/capture_state.h"
#include "audio_toolkit/audio/recorder/input_stream.h"
#include "utils/channel.h"
#include "utils/clock.h"

namespace velto::audio {

// Begins (or restarts) a recording. reply gets one message once the first chunk captured after
// the start has been processed; it is dropped unanswered if the recording ends first.
// mode: 0 = ungated, 1 = gated with the normal hangover, 2 = gated with the long hangover.
struct StartCmd {
  Channel<Unit>::Sender reply;
  std::chrono::steady_clock::time_point sent_at;
  uint8_t mode = 1;
};
// Ends the recording; reply gets its 16 kHz mono samples, after `summary` (when given) was
// filled with what the microphone delivered during it.
struct StopCmd {
  Channel<std::vector<float>>::Sender reply;
  std::shared_ptr<CaptureSummary> summary;
};
struct ShutdownCmd {};
using Cmd = std::variant<StartCmd, StopCmd, ShutdownCmd>;

struct RecorderWorkerConfig {
  pa::AudioHost* host = nullptr;
  pa::DeviceId device = 0;
  std::optional<uint16_t> selected_channel;
  Channel<Status>::Sender init;  // written once: success once the stream runs, or the failure text
  Channel<Cmd>::Receiver commands;
  std::shared_ptr<InputConfigCache> config_cache;
  std::shared_ptr<StreamErrorFlag> stream_error;
  std::shared_ptr<SharedDetector> detector;  // optional
  uint64_t frame_size = 0;
  uint64_t normal_hangover = 0;
  uint64_t long_hangover = 0;
  std::shared_ptr<LevelCallback> level_callback;    // optional
  std::shared_ptr<SampleCallback> sample_callback;  // optional
  // How long a stop waits for the capture callback to acknowledge the pause.
  std::chrono::milliseconds pause_timeout{2000};
  // The time a stop compares the samples that arrived with, and sleeps on while it waits for
  // late ones.
  velto::Clock* clock = &real_clock();
};

// A stop keeps reading until the samples cover the moment it came, as long as the stream still
// delivers a backlog and at most this long: a sound server can hand a new stream its first
// seconds late, all at once.
inline constexpr std::chrono::seconds kLateSamplesLimit{3};
// Samples that cover the stop but for this much still count as covering it: beyond the least
// delay the stream has shown, a little more is its own jitter.
inline constexpr std::chrono::milliseconds kCoverageSlack{20};
// A stream is delivering a backlog while, over the last kCatchUpWindow, more than kCatchUpRate
// times that much audio arrived. One that keeps time, or sends nothing, has nothing held back:
// the stop goes on with what it has.
inline constexpr std::chrono::milliseconds kCatchUpWindow{100};
inline constexpr double kCatchUpRate = 1.5;

// The thread body. Ends on Shutdown, when every command sender is gone, or after a stop whose
// pause handshake timed out (the stream is then considered broken).
void run_recorder_worker(RecorderWorkerConfig config);

}  // namespace velto::audio
