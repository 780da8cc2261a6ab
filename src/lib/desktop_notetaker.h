#pragma once
// The notetaker of the desktop run: built by the core initialiser over the data folder, the
// sound server, the session bus's music players and the dictation it must not record over;
// then the meetings an earlier run left unfinished are taken up, the notetaker becomes managed
// state, and its background threads start.

#include <atomic>
#include <filesystem>
#include <memory>

#include "actions/dictation_app.h"
#include "commands/managed_state.h"
#include "notetaker/core/notetaker.h"
#include "platform/shell/shell.h"
#include "windows/window_app.h"

namespace velto::desktop {

// The desktop's notetaker windows over the shell: the main window, the live-notes panel (placed
// clear of the widget's last edge), and hiding the popup and the widget when they exist. The
// widget's own window and the tray come later; until then the widget is logged. Window work is
// posted to the main thread.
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

struct DesktopNotetakerParts {
  std::filesystem::path data_dir;
  std::shared_ptr<shell::EventEmitter> events;
  std::shared_ptr<notetaker::NotetakerWindows> windows;  // logging windows when null
  std::shared_ptr<actions::DictationApp> dictation;       // none: no dictation to wait for
  commands::ManagedState* state = nullptr;               // where the notetaker is registered
};

// Builds, recovers, registers and starts the notetaker. The error (the notes folder or database)
// fails the core initialiser.
Result<std::unique_ptr<notetaker::NotetakerService>> start_desktop_notetaker(DesktopNotetakerParts parts);

}  // namespace velto::desktop
