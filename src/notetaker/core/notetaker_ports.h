#pragma once
// What the notetaker reaches outside itself, each behind a narrow interface: its windows and the
// tray, the dictation it must not record over, and the work that turns a recording into a note
// (live transcript, processing, summary and the background loops). Each has a default that logs
// what it would do, so the recorder runs whole before those parts exist.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "notetaker/core/capture.h"
#include "notetaker/settings/notetaker_settings.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace velto::notetaker {

class Notetaker;

// The notetaker's windows, the dictation overlay and the tray. Calls may come from any thread;
// implementations post window work to the main thread and never block on it.
class NotetakerWindows {
 public:
  virtual ~NotetakerWindows() = default;
  // Window "main": unminimise, show, focus; a missing window or a failing step is ignored.
  virtual void focus_main_window() = 0;
  // Hides "notetaker_popup" when it exists.
  virtual void hide_popup() = 0;
  // The floating window "notetaker_popup" (420 x 64 points, page "src/notetaker/popup.html"),
  // created when missing, at the bottom-right of the main window's work area 16 points in, shown.
  virtual void show_popup() = 0;
  // The text beside the tray icon; none clears it.
  virtual void set_tray_title(const std::optional<std::string>& title) = 0;
  // The recording widget "notetaker_widget" (page "src/notetaker/widget.html") at this size in
  // points: created when missing (with its move handling), placed at its docked spot from the
  // position and offset, collapsed, and shown; then the dictation overlay is placed again when
  // it is visible.
  virtual void show_widget(WidgetPosition position, double offset, double width, double height) = 0;
  // Gives the widget, when it exists, this size in points and the window position of its
  // docked spot; then places the visible dictation overlay again.
  virtual void place_widget(WidgetPosition position, double offset, double width, double height) = 0;
  // Hides the widget when it exists; then places the visible dictation overlay again.
  virtual void hide_widget() = 0;
  // Creates or shows the side panel "notetaker_panel" beside the widget.
  virtual void show_live_notes_panel() = 0;
  // Hides the side panel when it exists.
  virtual void hide_live_notes_panel() = 0;
  // Hides the side panel when it is visible, else creates or shows it (also when its
  // visibility cannot be read).
  virtual void toggle_live_notes_panel() = 0;
  // One coalesced rebuild of the tray's icon and menu.
  virtual void refresh_tray() = 0;
};

// Logs each request at debug level: for runs without windows.
class LoggingWindows final : public NotetakerWindows {
 public:
  void focus_main_window() override;
  void hide_popup() override;
  void show_popup() override;
  void set_tray_title(const std::optional<std::string>& title) override;
  void show_widget(WidgetPosition position, double offset, double width, double height) override;
  void place_widget(WidgetPosition position, double offset, double width, double height) override;
  void hide_widget() override;
  void show_live_notes_panel() override;
  void hide_live_notes_panel() override;
  void toggle_live_notes_panel() override;
  void refresh_tray() override;
};

// The dictation side of a meeting start: a meeting never records over a dictation.
class DictationGate {
 public:
  virtual ~DictationGate() = default;
  // Whether the dictation recorder records; none when there is no recording manager.
  virtual std::optional<bool> dictation_recording() = 0;
  // Ends the dictation in progress as if its shortcut had been released; its text is kept.
  virtual void finish_dictation_early(const std::string& reason) = 0;
  // The body of "velto-notetaker-after-dictation": waits while the dictation records (at most
  // 10 s of `clock` time), then runs `start`, logging its failure. A stop request ends the wait
  // without a start.
  virtual void wait_then_start(const std::function<Status()>& start, Clock& clock, const StopSignal& stop) = 0;
};

// The gate over the dictation's recording flag and its early finish, polling the flag every
// 50 ms while it waits. Default-constructed, no dictation ever records.
class PollingDictationGate final : public DictationGate {
 public:
  PollingDictationGate() = default;
  PollingDictationGate(std::function<std::optional<bool>()> recording, std::function<void(const std::string&)> finish)
      : recording_(std::move(recording)), finish_(std::move(finish)) {}
  std::optional<bool> dictation_recording() override { return recording_ ? recording_() : std::nullopt; }
  void finish_dictation_early(const std::string& reason) override {
    if (finish_) finish_(reason);
  }
  void wait_then_start(const std::function<Status()>& start, Clock& clock, const StopSignal& stop) override;

 private:
  std::function<std::optional<bool>()> recording_;
  std::function<void(const std::string&)> finish_;
};

// The live transcript's shared state; the live transcript's own module adds what it publishes.
struct LiveTranscriptState {
  virtual ~LiveTranscriptState() = default;
  std::atomic<bool> stop{false};
};

// The live transcript of one recording: its state and its thread (none when the thread could not
// be started). Dropping it without joining sets the stop flag and hands the thread to the
// notetaker's thread owner, which joins it later.
class LiveTranscriptHandle {
 public:
  LiveTranscriptHandle(std::shared_ptr<LiveTranscriptState> state, std::jthread thread,
                       std::function<void(std::jthread)> orphans)
      : state_(std::move(state)), thread_(std::move(thread)), orphans_(std::move(orphans)) {}
  ~LiveTranscriptHandle();
  LiveTranscriptHandle(const LiveTranscriptHandle&) = delete;
  LiveTranscriptHandle& operator=(const LiveTranscriptHandle&) = delete;

  const std::shared_ptr<LiveTranscriptState>& state() const { return state_; }
  bool has_thread() const { return thread_.joinable(); }
  // Sets the stop flag and waits for the thread.
  void stop_and_join();
  // Sets the stop flag and lets the thread end on its own.
  void abandon();

 private:
  std::shared_ptr<LiveTranscriptState> state_;
  std::jthread thread_;
  std::function<void(std::jthread)> orphans_;
};

// What the live transcript thread is started with.
struct LiveTranscriptArgs {
  std::string meeting_id;
  std::shared_ptr<SampleFeed> mic_feed;
  std::shared_ptr<SampleFeed> system_feed;
  std::shared_ptr<LiveTranscriptState> state;
  MeetingLanguage language = MeetingLanguage::English;
};

// A meeting handed to processing.
struct ProcessingContext {
  std::filesystem::path dir;
  std::string meeting_id;
  std::string title;
  bool system_audio = false;  // "them.wav" was recorded
  std::unique_ptr<LiveTranscriptHandle> live;  // none for a meeting taken up after a crash
};

// The work that turns recordings into notes, and the notetaker's background loops. Every thread
// body gets the shared notetaker and a stop token, and returns when the token asks it to stop
// (the loops) or when its work is done. The meter, status, scheduler and call-detection
// loops run the notetaker's own (auto_stop.h, scheduler.h, call_detect.h); the other defaults log that the part is not there and return.
class MeetingWork {
 public:
  virtual ~MeetingWork() = default;
  virtual std::shared_ptr<LiveTranscriptState> new_live_state() { return std::make_shared<LiveTranscriptState>(); }
  // "velto-notetaker-live": transcribes both feeds while the recording runs.
  virtual void live_transcript(std::shared_ptr<Notetaker> notetaker, LiveTranscriptArgs args, std::stop_token stop);
  // "velto-notetaker-process": the final transcript and summary of a stopped meeting. The
  // notetaker removes the meeting from its processing list once this returns.
  virtual void process_meeting(std::shared_ptr<Notetaker> notetaker, ProcessingContext context, std::stop_token stop);
  // Whether a summary provider is set up (the panel's summary step).
  virtual bool summary_available() { return false; }
  virtual void index_repair_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token stop);
  virtual void scheduler_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token stop);
  virtual void call_detect_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token stop);
  virtual void mic_meter_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token stop);
  virtual void status_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token stop);
};

}  // namespace velto::notetaker
