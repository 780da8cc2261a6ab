#pragma once
// The headless shell double: keeps windows, visibility, policy and tray as plain state and
// records every request in order ("create_window main", "show main", "policy accessory", ...),
// so start-up and window rules are tested as tables without a display. Work queued for the main
// thread runs when `drain` is called (or at once from `run`).

#include <deque>
#include <map>
#include <mutex>

#include "platform/shell/shell.h"

namespace velto::shell {

class HeadlessShell final : public Shell {
 public:
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    std::optional<bool> dark = false;
    std::vector<std::string> scripts;  // evaluated in this window's page, in order
  };

  // What the double reports and which requests fail.
  std::optional<MonitorInfo> monitor;
  bool fail_create_window = false;
  bool fail_tray = false;
  bool fail_policy = false;

  Status create_window(const WindowSpec& spec) override;
  std::vector<std::string> window_labels() const override;
  std::optional<MonitorInfo> primary_monitor(const std::string& label) override;
  Status set_inner_size(const std::string& label, double width, double height) override;
  Status center(const std::string& label) override;
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  std::optional<bool> is_visible(const std::string& label) override;
  Status toggle_maximize(const std::string& label) override;
  Status start_dragging(const std::string& label) override;
  std::optional<bool> is_dark(const std::string& label) override;
  Status set_theme(const std::string& label, std::optional<bool> dark) override;
  Status set_activation_policy(ActivationPolicy policy) override;
  ActivationPolicy activation_policy() const override;
  Status create_tray(const TraySpec& spec) override;
  Status set_tray_visible(bool visible) override;
  void evaluate_script(const std::string& label, std::string script) override;
  void run_on_main(std::function<void()> work) override;
  // Calls `ready`, then runs queued work until none is left; returns the status given to exit
  // (0 when nobody called it).
  int run(ShellEvents events) override;
  void exit(int status) override;

  // Runs the queued main-thread work.
  void drain();

  std::vector<std::string> calls() const;
  std::optional<Window> window(const std::string& label) const;
  std::optional<TraySpec> tray() const;
  bool tray_visible() const;
  std::vector<std::string> scripts(const std::string& label) const;
  std::optional<int> exit_status() const;

 private:
  Status record(std::string call, bool ok = true);
  Window* find(const std::string& label);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;              // guarded by mu_
  std::map<std::string, Window> windows_;       // guarded by mu_
  std::vector<std::string> order_;              // guarded by mu_: labels in creation order
  ActivationPolicy policy_ = ActivationPolicy::Regular;  // guarded by mu_
  std::optional<TraySpec> tray_;                // guarded by mu_
  bool tray_visible_ = false;                   // guarded by mu_
  std::deque<std::function<void()>> queued_;    // guarded by mu_
  std::optional<int> exit_status_;              // guarded by mu_
};

}  // namespace velto::shell
