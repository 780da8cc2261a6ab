#pragma once
// The desktop shell as the application sees it: native windows holding web pages, the
// application's presence (activation policy), the tray icon and the main-thread event loop.
// `open_gtk_shell` is the real one (GTK 3 and WebKitGTK); `HeadlessShell` records every request
// for tests. Window work happens on the main thread: methods other than `evaluate_script`,
// `run_on_main` and `exit` must be called there.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace velto::shell {

struct WindowSpec {
  std::string label;
  std::string page;  // page path inside the application's front end ("/", "src/overlay/index.html")
  std::string title;
  double width = 800;   // inner size, logical pixels
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;  // top-left, logical pixels; centred by the system when absent
  bool resizable = true;
  bool maximizable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::string data_directory;  // the web view's storage; empty: the shell's default
};

struct MonitorInfo {
  double width_px = 0;  // physical pixels
  double height_px = 0;
  double scale = 1;
};

// How the application shows itself: Regular (a taskbar presence), Accessory (windows stay off
// the taskbar; the tray is the way in), Prohibited (nothing takes focus while it holds).
enum class ActivationPolicy { Regular, Accessory, Prohibited };
const char* policy_name(ActivationPolicy policy);

struct TraySpec {
  std::string icon_path;
  std::string tooltip;
};

// What the shell's event loop delivers, each on the main thread.
struct ShellEvents {
  std::function<void()> ready;                                        // once, when the loop runs
  std::function<void(const std::string& label)> close_requested;      // the close is already prevented
  std::function<void(const std::string& label, bool dark)> theme_changed;
  std::function<void()> reopen;
  // A message a page posted through its bridge; `local` when the page came from the
  // application's own scheme.
  std::function<void(const std::string& label, bool local, const std::string& message)> page_message;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  bool has_window(const std::string& label) const;
  // The monitor the window is on; nothing when none is reported.
  virtual std::optional<MonitorInfo> primary_monitor(const std::string& label) = 0;
  virtual Status set_inner_size(const std::string& label, double width, double height) = 0;
  virtual Status center(const std::string& label) = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status set_focus(const std::string& label) = 0;
  virtual std::optional<bool> is_visible(const std::string& label) = 0;
  virtual Status toggle_maximize(const std::string& label) = 0;
  // Moves the window with the pointer from the last button press in it.
  virtual Status start_dragging(const std::string& label) = 0;
  // Light or dark, as the window's theme reports it; nothing when unknown.
  virtual std::optional<bool> is_dark(const std::string& label) = 0;
  virtual Status set_theme(const std::string& label, std::optional<bool> dark) = 0;

  virtual Status set_activation_policy(ActivationPolicy policy) = 0;
  virtual ActivationPolicy activation_policy() const = 0;

  virtual Status create_tray(const TraySpec& spec) = 0;
  virtual Status set_tray_visible(bool visible) = 0;

  // Runs script in the window's page; dropped when there is no such window. Any thread.
  virtual void evaluate_script(const std::string& label, std::string script) = 0;
  // Queues work for the main thread. Any thread.
  virtual void run_on_main(std::function<void()> work) = 0;
  // Runs the event loop until `exit`; returns the exit status.
  virtual int run(ShellEvents events) = 0;
  // Ends the event loop with this status. Any thread.
  virtual void exit(int status) = 0;
};

struct GtkShellOptions {
  // Serves one request of the application scheme: the bytes and content type, or nothing.
  struct Served {
    std::string bytes;
    std::string content_type;
  };
  std::function<std::optional<Served>(const std::string& path)> serve;
  std::string content_security_policy;
  std::string scheme = "velto";
  // The bridge script each page gets at document start, given its window label.
  std::function<std::string(const std::string& label)> bridge_script;
  std::string application_id = "co.mervale.velto";
  // Pages' console messages go to standard output (debug runs).
  bool console_to_stdout = false;
};

// The GTK shell; an error when there is no display.
Result<std::unique_ptr<Shell>> open_gtk_shell(GtkShellOptions options);

}  // namespace velto::shell
