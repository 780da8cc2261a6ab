#pragma once
// The notetaker of the desktop run: built by the core initialiser over the data folder, the
// sound server, the session bus's music players and the dictation it must not record over;
// then the meetings an earlier run left unfinished are taken up, the notetaker becomes managed
// state, and its background threads start.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "actions/dictation_app.h"
#include "commands/managed_state.h"
#include "notetaker/core/notetaker.h"
#include "platform/shell/shell.h"
#include "tray/tray_snapshot.h"
#include "windows/window_app.h"

namespace velto::desktop {

// The desktop's notetaker windows over the shell: the main window, the popup, the recording
// widget (a floating panel docked to a screen edge, its drags watched for the snap), the
// live-notes panel (placed clear of the widget's last edge) and the tray's title. Window work is
// posted to the main thread and never waited for.
class ShellNotetakerWindows final : public notetaker::NotetakerWindows {
 public:
  // `refresh_tray` is the desktop hooks' tray refresh; `windows` outlives this (both live for
  // the whole run).
  ShellNotetakerWindows(windows::WindowApp& windows, std::function<void()> refresh_tray)
      : windows_(windows), refresh_tray_(std::move(refresh_tray)) {}
  void focus_main_window() override;
  void hide_popup() override;
  void show_popup() override;
  void set_tray_title(const std::optional<std::string>& title) override;
  void show_widget(notetaker::WidgetPosition position, double offset, double width, double height) override;
  void place_widget(notetaker::WidgetPosition position, double offset, double width, double height) override;
  void hide_widget() override;
  void show_live_notes_panel() override;
  void hide_live_notes_panel() override;
  void toggle_live_notes_panel() override;
  void refresh_tray() override;

 private:
  windows::WindowApp& windows_;
  std::function<void()> refresh_tray_;
  // The edge the widget was last shown on (the notetaker's default until then).
  std::atomic<windows::WidgetEdge> widget_edge_{windows::WidgetEdge::Right};
};

// What the window modules read of the desktop's notetaker: the widget's spot (the dictation
// overlay keeps clear of it), the panel's frame file, and the widget's snap once a drag of it
// has ended. The windows are wired before the core steps build the notetaker, so until `attach`
// it answers the defaults and snaps nothing.
class NotetakerWindowLink final : public windows::NotetakerWindows {
 public:
  // Any thread.
  void attach(std::weak_ptr<notetaker::Notetaker> notetaker);
  WidgetSettings widget_settings() override;
  std::optional<std::filesystem::path> panel_frame_path() override;
  windows::DockWatch& widget_watch() override { return watch_; }
  // Docks the widget on the edge nearest to where the drag left it, places it there, saves the
  // spot in the notetaker settings and tells every window to read them again. Main thread.
  void widget_snap(windows::WindowApp& app) override;

 private:
  std::shared_ptr<notetaker::Notetaker> notetaker() const;

  mutable std::mutex mu_;
  std::weak_ptr<notetaker::Notetaker> notetaker_;  // guarded by mu_
  windows::DockWatch watch_;
};

// Gives the existing widget window this size in points and the window position of its docked
// spot over the work area of its monitor (else the main window's). Main thread.
void place_widget_window(windows::WindowApp& app, notetaker::WidgetPosition position, double offset, double width,
                         double height);

// What the tray reads of the desktop's notetaker and asks of it (coming meetings, recent notes,
// start, stop, join). The tray is built before the core steps make the notetaker, so until
// `attach` it answers no meetings and no notes, and its starts fail. Any thread.
class TrayNotetakerLink final : public tray::TrayNotetaker {
 public:
  void attach(std::weak_ptr<notetaker::Notetaker> notetaker);
  std::vector<tray::TrayCalendarEvent> upcoming_events() override;
  bool recording() override;
  Result<std::vector<tray::TrayNoteEntry>> list_meetings() override;
  Status start_notetaker() override;
  Status stop_recording() override;
  Result<std::optional<std::string>> join_link(const std::string& event_id) override;
  Status start_recording_for_event(const std::string& event_id) override;
  void open_main_at_meeting(const std::string& meeting_id) override;

 private:
  std::shared_ptr<notetaker::Notetaker> notetaker() const;
  std::optional<calendar::CalendarEvent> event(notetaker::Notetaker& n, const std::string& event_id) const;

  mutable std::mutex mu_;
  std::weak_ptr<notetaker::Notetaker> notetaker_;  // guarded by mu_
};

struct DesktopNotetakerParts {
  std::filesystem::path data_dir;
  std::shared_ptr<shell::EventEmitter> events;
  std::shared_ptr<notetaker::NotetakerWindows> windows;  // logging windows when null
  std::shared_ptr<actions::DictationApp> dictation;       // none: no dictation to wait for
  commands::ManagedState* state = nullptr;               // where the notetaker is registered
  std::shared_ptr<NotetakerWindowLink> link;             // handed the notetaker once it runs
  std::shared_ptr<TrayNotetakerLink> tray;               // the same, for the tray
};

// Builds, recovers, registers and starts the notetaker. The error (the notes folder or database)
// fails the core initialiser.
Result<std::unique_ptr<notetaker::NotetakerService>> start_desktop_notetaker(DesktopNotetakerParts parts);

}  // namespace velto::desktop
