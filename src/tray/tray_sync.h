#pragma once
// Keeps the tray icon and its menu in step with the application. Update requests come from any
// thread; each gathers a fresh snapshot on its own thread and stores it as the latest, and at
// most one apply waits on the main thread. The apply compares the latest snapshot with what is
// installed and changes only the icon, only the menu, both, or nothing.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/shell.h"
#include "tray/tray_snapshot.h"

namespace velto::tray {

class TrayController {
 public:
  struct Options {
    shell::Shell* shell = nullptr;
    TraySources sources;
    // The folder that holds "resources/tray_idle.png" and the other icons.
    std::filesystem::path resource_dir;
    // Update checks switched off for the process (the update item is left out).
    std::function<bool()> updates_disabled;
  };
  explicit TrayController(Options options);
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // The tray icon exists from now on (the core initialiser built it). Any thread.
  void icon_created();
  bool icon_exists() const { return icon_exists_.load(std::memory_order_acquire); }

  // Brings the tray up to date with the current activity. Any thread.
  void refresh_tray();
  // Records the activity, then does what refresh_tray does. Any thread.
  void set_tray_state(TrayIconState state);
  TrayIconState activity() const;
  // Installs the latest snapshot's icon and menu where they differ from what is installed.
  // Main thread; posted by the requests.
  void apply_tray_state();
  // The short text beside the icon; none removes it. Main thread.
  void set_tray_title(const std::optional<std::string>& title);

 private:
  void request(std::optional<TrayIconState> state);
  void schedule_tray_apply();
  Result<shell::TrayImage> load_tray_icon(const std::string& path) const;

  Options o_;
  std::atomic<bool> icon_exists_{false};
  // The tray state mutex: held only for the field updates, never while a snapshot is built, an
  // icon file read or the shell called.
  mutable std::mutex mu_;
  TrayIconState activity_ = TrayIconState::Idle;           // guarded by mu_
  uint64_t next_request_ = 0;                              // guarded by mu_
  std::optional<TraySnapshot> latest_;                     // guarded by mu_
  uint64_t latest_request_ = 0;                            // guarded by mu_
  bool apply_pending_ = false;                             // guarded by mu_
  std::optional<TrayMenuState> applied_menu_;              // guarded by mu_
  std::optional<std::string> applied_icon_;                // guarded by mu_
  std::map<std::string, shell::TrayImage> icons_;          // guarded by mu_
};

}  // namespace velto::tray
