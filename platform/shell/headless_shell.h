#pragma once
// The headless shell double: keeps windows, visibility, places, policy, monitors and tray as
// plain state and records every request in order ("create_window main", "show main",
// "policy accessory", ...), so start-up and window rules are tested as tables without a display.
// Work queued for the main thread runs when `drain` is called (or at once from `run`); delayed
// work runs when `advance` moves the shell's fake clock past its time.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/shell/shell.h"

namespace velto::shell {

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>());

  struct Window {
    WindowSpec spec;  // width and height follow set_inner_size
    double x = 0, y = 0;  // logical points: where the window was created, then set_position
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    std::optional<bool> dark = false;
    std::vector<std::string> scripts;  // evaluated in this window's page, in order
  };

  // What the double reports and which requests fail. With `screens` empty, `monitor` is the only
  // monitor (when set); otherwise `screens` are the monitors and `primary` indexes the primary.
  std::optional<MonitorInfo> monitor;
  std::vector<MonitorInfo> screens;
  size_t primary = 0;
  std::optional<std::pair<double, double>> cursor;
  std::optional<bool> button_held;  // what pointer_button_held reports
  bool fail_create_window = false;
  bool fail_tray = false;
  bool fail_policy = false;
  bool fail_geometry = false;
  bool fail_tray_icon = false;
  bool fail_tray_menu = false;
  bool fail_tray_tooltip = false;

  Status create_window(const WindowSpec& spec) override;
  std::vector<std::string> window_labels() const override;
  std::optional<MonitorInfo> primary_monitor(const std::string& label) override;
  std::vector<MonitorInfo> monitors() override;
  std::optional<MonitorInfo> monitor_of(const std::string& label) override;
  std::optional<std::pair<double, double>> cursor_position() override;
  std::optional<bool> pointer_button_held() override { return button_held; }
  std::optional<WindowGeometry> geometry(const std::string& label) override;
  Status set_inner_size(const std::string& label, double width, double height) override;
  Status set_position(const std::string& label, double x, double y) override;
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
  Status set_tray_icon(const TrayImage& image) override;
  Status set_tray_menu(const TrayMenu& menu) override;
  Status set_tray_tooltip(const std::string& text) override;
  Status set_tray_title(const std::optional<std::string>& title) override;
  void evaluate_script(const std::string& label, std::string script) override;
  // Recorded as "fatal_error <title>: <message>: <detail>"; returns at once, as if closed.
  void show_fatal_error(const std::string& title, const std::string& message, const std::string& detail) override;
  void run_on_main(std::function<void()> work) override;
  void run_after(std::chrono::milliseconds delay, std::function<void()> work) override;
  const Clock& clock() const override { return *clock_; }
  // The thread that built the shell, or the one running `drain` or `advance`.
  bool is_main_thread() const override;
  // Calls `ready`, then runs queued work until none is left; returns the status given to exit
  // (0 when nobody called it).
  int run(ShellEvents events) override;
  void exit(int status) override;

  // Runs the queued main-thread work.
  void drain();
  // Moves the clock forward by `step`, running each delayed task at its time (and the work it
  // queues) in order.
  void advance(std::chrono::milliseconds step);
  FakeClock& fake_clock() { return *clock_; }
  // Tasks waiting for their time.
  size_t pending_timers() const;

  std::vector<std::string> calls() const;
  std::optional<Window> window(const std::string& label) const;
  std::optional<TraySpec> tray() const;
  bool tray_visible() const;
  std::optional<TrayMenu> tray_menu() const;
  std::optional<std::filesystem::path> tray_icon() const;
  std::string tray_tooltip() const;
  std::optional<std::string> tray_title() const;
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
  std::optional<TrayMenu> tray_menu_;           // guarded by mu_
  std::optional<std::filesystem::path> tray_icon_;  // guarded by mu_
  std::string tray_tooltip_;                    // guarded by mu_
  std::optional<std::string> tray_title_;       // guarded by mu_
  std::deque<std::function<void()>> queued_;    // guarded by mu_
  struct Timer {
    Clock::TimePoint due;
    uint64_t order;
    std::function<void()> work;
  };
  std::vector<Timer> timers_;                   // guarded by mu_
  uint64_t next_timer_ = 0;                     // guarded by mu_
  std::optional<int> exit_status_;              // guarded by mu_
  std::thread::id main_thread_;                 // guarded by mu_
  std::shared_ptr<FakeClock> clock_;
};

}  // namespace velto::shell
