#pragma once
// What the desktop run's dictation and tray reach of the windows: the overlay shown and hidden
// with the dictation's phases, the dictation card, the tray's activity, and what the tray's
// snapshots read and its menu does.

#include <memory>

#include "actions/dictation_app.h"
#include "commands/app/window_services.h"
#include "lib/desktop_core.h"
#include "lib/desktop_shell.h"
#include "tray/tray_actions.h"
#include "tray/tray_sync.h"

namespace velto::desktop {

// The dictation's windows: every call may come from any thread.
class DesktopUi final : public actions::DictationUi {
 public:
  DesktopUi(windows::WindowApp& windows, tray::TrayController& tray) : windows_(windows), tray_(tray) {}
  void show_recording_overlay(const std::string& mode) override;
  void hide_recording_overlay() override;
  void hide_dictation_card() override;
  void show_dictation_card(const std::string& text, actions::CardNote note) override;
  // True once the card's window exists (it is made by the first show).
  bool has_dictation_card() const override;
  void set_tray_state(actions::TrayState state) override;
  void recording_ready() override;
  void show_notice(actions::DictationNotice notice, const std::string& reason) override;

 private:
  windows::WindowApp& windows_;
  tray::TrayController& tray_;
};

// What the card's and the overlay's page commands do to those windows. Any thread.
std::shared_ptr<commands::WindowServices> make_window_services(windows::WindowApp& windows);

// What a tray snapshot reads: the settings, the main window's theme, the managers of the core.
tray::TraySources tray_sources(DesktopApp& app, DesktopCore& core);

// What the tray menu's items do. `paste`, `clipboard` and `open` reach the desktop.
struct TrayServices {
  std::function<Status(const std::string&)> write_clipboard;
  std::function<Status(const std::string&)> open_url;
  std::function<void(std::function<void()>)> spawn;
};
tray::TrayActionContext tray_actions(DesktopApp& app, DesktopCore& core, tray::TrayController& tray,
                                     TrayServices services);

}  // namespace velto::desktop
