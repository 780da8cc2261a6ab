#pragma once
// Following a running recording: the microphone level for the widget about thirty times a
// second, the status four times a second, and once a second the decision whether the call is
// over (three minutes of silence on both sides, or a minute after the calendar meeting ended
// with the other side quiet), with a 15-second countdown the user can cut short with "keep".
// Each loop is a tick function and a sleep, so tests drive the ticks one by one.

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "notetaker/core/notetaker.h"

namespace velto::notetaker {

inline constexpr int64_t kSilenceLimitMs = 180'000;
inline constexpr int64_t kCalendarEndLimitMs = 60'000;
inline constexpr int64_t kCountdownMs = 15'000;
inline constexpr double kMeterChange = 0.002;
inline constexpr std::chrono::milliseconds kMeterPeriod{33};
inline constexpr std::chrono::milliseconds kMeterIdlePeriod{250};
inline constexpr std::chrono::milliseconds kStatusPeriod{250};
inline constexpr std::chrono::milliseconds kStatusIdlePeriod{1000};
inline constexpr const char* kMicLevelEvent = "notetaker-mic-level";

enum class AutoStopPhase { Running, Countdown, Stop };

struct AutoStopDecision {
  AutoStopPhase phase = AutoStopPhase::Running;
  int64_t deadline_ms = 0;  // when the recording stops; 0 while auto-stop is off
};

// The phase of a recording at wall-clock `now_ms`, from its sound times, its start or last
// keep, and its calendar meeting's end.
AutoStopDecision decide_auto_stop(const Notetaker::RecordingView& recording, bool auto_stop, int64_t now_ms);

// One look at the recording: starts, renews, ends or acts on the countdown.
void auto_stop_check(Notetaker& notetaker);

// The meter's memory between ticks: whether this recording had a level yet, and the last one.
class LevelMeter {
 public:
  // Sends the level to the widget when it is the recording's first or moved by more than
  // kMeterChange (0 while paused); answers how long to sleep before the next tick.
  std::chrono::milliseconds tick(Notetaker& notetaker);

 private:
  bool sent_ = false;
  float last_level_ = 0;
};

class StatusTicker {
 public:
  // While recording: every 4th tick the auto-stop check, every 20th a performance sample, and
  // every tick the status event; answers how long to sleep before the next tick.
  std::chrono::milliseconds tick(Notetaker& notetaker);

 private:
  uint32_t ticks_ = 0;  // ticks made while recording, never reset
};

// "velto-notetaker-meter" and "velto-notetaker-status": tick and sleep on the notetaker's clock
// until `stop` is requested.
void run_level_meter(Notetaker& notetaker, std::stop_token stop);
void run_status_loop(Notetaker& notetaker, std::stop_token stop);

}  // namespace velto::notetaker
