/*
 * Runs two loops beside a recording, one for the microphone level and one for the status, and ends
 * the recording when the call seems over. Each loop asks its tick for the next pause and sleeps
 * that long on the notetaker's clock. Every fourth status tick during a recording calls
 * auto_stop_check, which feeds a snapshot to decide_auto_stop and applies the answer. The decision
 * itself keeps no state; whether a countdown is running is read from the notetaker's published
 * deadline.
 */
#include "notetaker/core/auto_stop.h"

#include <algorithm>
#include <cmath>

#include "logging/log.h"

namespace velto::notetaker {
namespace {

// Ticks on the notetaker's clock until a stop request; the sleep is cut short by it.
template <typename Tick>
void tick_until_stopped(Notetaker& notetaker, std::stop_token stop, Tick tick) {
  StopSignal wake;
  // Declared after wake so that it is destroyed first and cannot signal a dead object. If stop was
  // already requested, the callback runs right here.
  std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
  while (!stop.stop_requested()) {
    if (!notetaker.clock().sleep_for(tick(), wake)) return;
  }
}

}  // namespace

AutoStopDecision decide_auto_stop(const Notetaker::RecordingView& r, bool auto_stop, int64_t now_ms) {
  if (!auto_stop) return {};
  const int64_t base = std::max(r.started_at, r.kept_at_ms);
  const int64_t silence = std::max({r.last_mic_sound_ms, r.last_system_sound_ms, base}) + kSilenceLimitMs;
  int64_t deadline = silence;
  if (r.calendar_linked) {
    // After the meeting's end only the other side's silence counts.
    const int64_t end = std::max({r.event_end_ms, r.last_system_sound_ms, base}) + kCalendarEndLimitMs;
    // The meeting rule may bring the deadline forward but not push it back. With a meeting end at
    // S+170 s and no sound since the start S, it gives S+230 s, so the silence deadline of S+180 s
    // stays.
    if (now_ms >= r.event_end_ms && end <= silence) deadline = end;
  }
  AutoStopPhase phase = AutoStopPhase::Running;
  if (now_ms >= deadline)
    phase = AutoStopPhase::Stop;
  else if (now_ms >= deadline - kCountdownMs)
    phase = AutoStopPhase::Countdown;
  return {phase, deadline};
}

void auto_stop_check(Notetaker& notetaker) {
  const bool auto_stop = notetaker.settings().auto_stop;
  const auto recording = notetaker.recording();
  // Ended meanwhile, or paused: a paused recording neither starts, advances nor clears a countdown.
  if (!recording || recording->paused) return;
  const AutoStopDecision d = decide_auto_stop(*recording, auto_stop, wall_ms(notetaker.wall()));
  const bool was_counting = notetaker.auto_stop_at_ms().has_value();
  switch (d.phase) {
    case AutoStopPhase::Countdown:
      // Renewed at each check, since the deadline can move during a countdown; the widget and the
      // status event react just to its beginning.
      notetaker.set_auto_stop_at_ms(d.deadline_ms);
      if (!was_counting) {
        log::info(kNotetakerTarget, "Notetaker: call looks over, stopping in 15 s unless kept");
        notetaker.set_widget_expanded(true);
        notetaker.emit_status();
      }
      return;
    case AutoStopPhase::Stop:
      log::info(kNotetakerTarget, "Notetaker: stopping on its own, the call is over");
      if (auto stopped = notetaker.stop_recording(); !stopped)
        log::warn(kNotetakerTarget, "Notetaker: auto-stop failed: {}", stopped.error());
      return;
    case AutoStopPhase::Running:
      // Also reached when auto-stop is switched off during a countdown, because the decision is
      // then Running.
      if (!was_counting) return;
      notetaker.set_auto_stop_at_ms(std::nullopt);
      notetaker.set_widget_expanded(false);
      notetaker.emit_status();
      return;
  }
}

std::chrono::milliseconds LevelMeter::tick(Notetaker& notetaker) {
  const std::optional<float> level = notetaker.widget_mic_level();
  if (!level) {
    // Forgets the last recording, so the next one sends its first level even if the value is the
    // same.
    sent_ = false;
    return kMeterIdlePeriod;
  }
  if (!sent_ || std::fabs(*level - last_level_) > kMeterChange) {
    notetaker.events().emit_to("notetaker_widget", kMicLevelEvent, *level);
    // Updated on sending alone, so slow drift adds up: two steps of 0.0015 make 0.003 and are
    // sent.
    last_level_ = *level;
  }
  sent_ = true;
  return kMeterPeriod;
}

std::chrono::milliseconds StatusTicker::tick(Notetaker& notetaker) {
  if (!notetaker.recording()) return kStatusIdlePeriod;
  ++ticks_;
  // At 250 ms a tick this is once a second, and the sample below once in five seconds. The count
  // runs on across recordings, so a new one may get its first check sooner than its fourth tick.
  if (ticks_ % 4 == 0) auto_stop_check(notetaker);
  if (ticks_ % 20 == 0) notetaker.sample_recording_perf();
  notetaker.emit_status();
  return kStatusPeriod;
}

void run_level_meter(Notetaker& notetaker, std::stop_token stop) {
  LevelMeter meter;
  tick_until_stopped(notetaker, stop, [&] { return meter.tick(notetaker); });
}

void run_status_loop(Notetaker& notetaker, std::stop_token stop) {
  StatusTicker ticker;
  tick_until_stopped(notetaker, stop, [&] { return ticker.tick(notetaker); });
}

}  // namespace velto::notetaker
