#pragma once
// The desktop shell as the application sees it: native windows holding web pages, the
// application's presence (activation policy), the tray icon and the main-thread event loop.
// `open_gtk_shell` is the real one (GTK 3 and WebKitGTK); `HeadlessShell` records every request
// for tests. Window work happens on the main thread: methods other than `evaluate_script`,
// `run_on_main` and `exit` must be called there.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/tray_menu.h"
#include "utils/clock.h"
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
  // The page's background is see-through. With a compositing manager it is blended with what
  // lies behind; without one the window shows only the boxes of the page's elements marked
  // `data-window-shape` (nothing until the page has some), and the page's document has the class
  // "velto-opaque" to draw them opaque.
  bool transparent = false;
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // A floating panel: never takes the keyboard focus (not on map, not on a click), stays above
  // other windows on every desktop, and is left out of taskbars and pagers.
  bool floating = false;
  // The page draws the tooltips of its titles itself, so the web view opens no tooltip windows:
  // on X desktops without a compositor GTK's can show as empty black boxes. Only for windows large
  // enough to hold a tip; a small window's tips go outside it, where only the shell's can go: the
  // shell places those beside the whole window, never over it.
  bool page_tooltips = false;
  // The whole frame the window manager gives the window (title bar and borders) stays within
  // its monitor's work area, `work_area_margin` in from its edges where there is room: checked
  // the first time the window is framed after the program placed or sized it, since the program
  // can only guess the frame before.
  bool within_work_area = false;
  double work_area_margin = 0;
  std::string data_directory;  // the web view's storage; empty: the shell's default
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const { return x <= px && px < x + width && y <= py && py < y + height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct MonitorInfo {
  double width_px = 0;  // physical pixels
  double height_px = 0;
  double scale = 1;
  double x_px = 0, y_px = 0;  // top-left in the desktop's physical coordinates
  // The part of the monitor that panels and docks leave free, physical; empty: the whole frame.
  Rect work_px;
  std::string name;

  Rect frame_px() const { return {x_px, y_px, width_px, height_px}; }
  Rect work_area_px() const { return work_px.width > 0 && work_px.height > 0 ? work_px : frame_px(); }
};

// A window's place and size: outer frame (decorations included) and inner size, physical pixels.
struct WindowGeometry {
  double x_px = 0, y_px = 0;
  double outer_width_px = 0, outer_height_px = 0;
  double inner_width_px = 0, inner_height_px = 0;
  double scale = 1;
};

enum class WindowEvent { Moved, Resized };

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
  // A window's page starts loading: the window was just made (called before the page is asked
  // for), or a new document replaced its page. What the page before set up is gone. Shells
  // without pages (the headless double) never call it.
  std::function<void(const std::string& label)> page_loading;
  // The user or the program moved or resized a window.
  std::function<void(const std::string& label, WindowEvent event)> window_event;
  // An item of the tray menu was chosen; its id.
  std::function<void(const std::string& id)> tray_menu;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  bool has_window(const std::string& label) const;
  // The primary monitor (the first one when none is marked); nothing when none is reported.
  virtual std::optional<MonitorInfo> primary_monitor(const std::string& label) = 0;
  // Every monitor, in the system's order.
  virtual std::vector<MonitorInfo> monitors() = 0;
  // The monitor that shows most of the window; nothing when unknown.
  virtual std::optional<MonitorInfo> monitor_of(const std::string& label) = 0;
  // The mouse pointer in logical pixels of the desktop; nothing when it cannot be read.
  virtual std::optional<std::pair<double, double>> cursor_position() = 0;
  // Whether a mouse button (left, middle or right) is held down now, anywhere on the desktop;
  // nothing when it cannot be read.
  virtual std::optional<bool> pointer_button_held() { return std::nullopt; }
  virtual std::optional<WindowGeometry> geometry(const std::string& label) = 0;
  virtual Status set_inner_size(const std::string& label, double width, double height) = 0;
  // Moves the window's top-left corner, logical pixels.
  virtual Status set_position(const std::string& label, double x, double y) = 0;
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
  // The tray operations below fail when there is no tray icon.
  virtual Status set_tray_icon(const TrayImage& image) = 0;
  virtual Status set_tray_menu(const TrayMenu& menu) = 0;
  // Tray hosts show the indicator's title where a tooltip would be.
  virtual Status set_tray_tooltip(const std::string& text) = 0;
  // The short text beside the icon; nothing removes it.
  virtual Status set_tray_title(const std::optional<std::string>& title) = 0;

  // Runs script in the window's page; dropped when there is no such window. Any thread.
  virtual void evaluate_script(const std::string& label, std::string script) = 0;
  // Tells the user, in a message box of the shell's own over every window, that the application
  // cannot go on: `title` as the box's title, `message` in bold and `detail` below it. Returns
  // once the user has closed it. Main thread, for failures that end the process next (the event
  // loop goes on while the box is open).
  virtual void show_fatal_error(const std::string& title, const std::string& message, const std::string& detail) = 0;
  // Queues work for the main thread. Any thread.
  virtual void run_on_main(std::function<void()> work) = 0;
  // Queues work for the main thread once `delay` has passed on `clock()`. Any thread.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // The clock of `run_after`. Any thread.
  virtual const Clock& clock() const = 0;
  virtual bool is_main_thread() const = 0;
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
  // Whether a request waits before it is served: given its path and a `resume` that serves it
  // (callable once, from any thread). Unset: nothing waits. Test runs use it to load a page late.
  std::function<bool(const std::string& path, std::function<void()> resume)> hold;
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
