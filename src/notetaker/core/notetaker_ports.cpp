/*
 * Supplies the default behaviour behind the notetaker's ports: window requests become debug log
 * lines, a meeting start waits for a dictation to end, and background work is either logged as
 * absent or passed to the notetaker's own loops. It also holds the shutdown rules of the live
 * transcript thread, which is either joined on the spot or handed to another owner. Stopping is
 * cooperative throughout, through stop signals, stop tokens and a shared flag.
 */
#include "notetaker/core/notetaker_ports.h"

#include "logging/log.h"
#include "notetaker/core/auto_stop.h"
#include "notetaker/core/call_detect.h"
#include "notetaker/core/scheduler.h"
#include "notetaker/core/notetaker.h"

namespace velto::notetaker {
namespace {

using namespace std::chrono_literals;

constexpr auto kDictationPoll = 50ms;
constexpr std::chrono::seconds kDictationWaitLimit{10};

void not_built(const char* part) {
  log::debug(kNotetakerTarget, "Notetaker: the {} is not part of this build", part);
}

}  // namespace

void LoggingWindows::focus_main_window() { log::debug(kNotetakerTarget, "window request: focus main"); }
void LoggingWindows::hide_popup() { log::debug(kNotetakerTarget, "window request: hide notetaker_popup"); }
void LoggingWindows::show_popup() { log::debug(kNotetakerTarget, "window request: show notetaker_popup"); }
void LoggingWindows::set_tray_title(const std::optional<std::string>& title) {
  log::debug(kNotetakerTarget, "window request: tray title {}", title.value_or("(none)"));
}
void LoggingWindows::show_widget(WidgetPosition position, double offset, double width, double height) {
  log::debug(kNotetakerTarget, "window request: show notetaker_widget {} {} {}x{}", widget_position_name(position),
             offset, width, height);
}
void LoggingWindows::place_widget(WidgetPosition position, double offset, double width, double height) {
  log::debug(kNotetakerTarget, "window request: place notetaker_widget {} {} {}x{}", widget_position_name(position),
             offset, width, height);
}
void LoggingWindows::hide_widget() { log::debug(kNotetakerTarget, "window request: hide notetaker_widget"); }
void LoggingWindows::show_live_notes_panel() { log::debug(kNotetakerTarget, "window request: show notetaker_panel"); }
void LoggingWindows::hide_live_notes_panel() { log::debug(kNotetakerTarget, "window request: hide notetaker_panel"); }
void LoggingWindows::toggle_live_notes_panel() {
  log::debug(kNotetakerTarget, "window request: toggle notetaker_panel");
}
void LoggingWindows::refresh_tray() { log::debug(kNotetakerTarget, "window request: refresh tray"); }

void PollingDictationGate::wait_then_start(const std::function<Status()>& start, Clock& clock, const StopSignal& stop) {
  const Clock::TimePoint began = clock.now();
  // An empty answer, meaning there is no recording manager, counts as not recording, so the start
  // then runs at once.
  while (dictation_recording().value_or(false)) {
    // At the limit the loop breaks instead of returning, so the start is still attempted. With
    // exact 50 ms sleeps that is after 200 polls, at 10,000 ms.
    if (clock.now() - began >= kDictationWaitLimit) {
      log::warn(kNotetakerTarget, "The dictation is still recording after {}", "10s");
      break;
    }
    // A false result means the stop signal ended the sleep; returning here skips the start.
    if (!clock.sleep_for(kDictationPoll, stop)) return;
  }
  if (Status s = start(); !s) log::warn(kNotetakerTarget, "Notetaker: start after the dictation failed: {}", s.error());
}

// Without this, the jthread member's own destructor would join and block whoever drops the handle.
// After stop_and_join() or abandon() the thread is no longer joinable and nothing is left to do.
LiveTranscriptHandle::~LiveTranscriptHandle() {
  if (thread_.joinable()) abandon();
}

// Must not be called from the live thread itself, which would then wait for its own end. A second
// call only sets the flag again.
void LiveTranscriptHandle::stop_and_join() {
  state_->stop.store(true, std::memory_order_release);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void LiveTranscriptHandle::abandon() {
  // Set before the early return, so holders of the shared state see the stop even when no thread
  // was started.
  state_->stop.store(true, std::memory_order_release);
  if (!thread_.joinable()) return;
  // Has to come before the move, which takes the stop state away from this handle.
  thread_.request_stop();
  // With no owner to take the thread, this falls back to joining and blocks until the thread ends.
  if (orphans_)
    orphans_(std::move(thread_));
  else
    thread_.join();
}

void MeetingWork::live_transcript(std::shared_ptr<Notetaker>, LiveTranscriptArgs, std::stop_token) {
  not_built("live transcript");
}

// The context is owned by this call, so on return its live handle is destroyed too, and a
// transcript thread still running goes through abandon().
void MeetingWork::process_meeting(std::shared_ptr<Notetaker>, ProcessingContext context, std::stop_token) {
  log::info(kNotetakerTarget, "Notetaker: {} waits for processing, which is not part of this build; it is taken up again at the next launch",
            context.meeting_id);
}

void MeetingWork::index_repair_loop(std::shared_ptr<Notetaker>, std::stop_token) { not_built("search index upkeep"); }
// The loop gets a plain reference; the shared pointer held here keeps the notetaker alive until it
// returns.
void MeetingWork::scheduler_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token stop) {
  run_scheduler(*notetaker, std::move(stop));
}
void MeetingWork::call_detect_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token stop) {
  run_call_detection(*notetaker, notetaker->call_signals(), std::move(stop));
}
void MeetingWork::mic_meter_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token stop) {
  run_level_meter(*notetaker, std::move(stop));
}
void MeetingWork::status_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token stop) {
  run_status_loop(*notetaker, std::move(stop));
}

}  // namespace velto::notetaker
