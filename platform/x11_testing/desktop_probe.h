#pragma once
// What tests of windows ask of a private X display from outside the application, as a user or
// another program would see it: where a window is and whether it shows, which window has the
// keyboard, the pointer moved and clicked, the monitors the display reports, and a window manager
// and a session bus of the test's own.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::x11_testing {

struct XWindowState {
  unsigned long id = 0;  // the client window
  bool viewable = false;
  int x = 0, y = 0;      // root coordinates of the client window
  int width = 0, height = 0;
};

// The top-level client window whose WM_WINDOW_ROLE is `role` (GTK windows carry their label
// there); nothing when none exists.
std::optional<XWindowState> find_window_by_role(const std::string& display, const std::string& role);
// The same for the window whose title (_NET_WM_NAME, in UTF-8) is `title`.
std::optional<XWindowState> find_window_by_title(const std::string& display, const std::string& title);
// The window that `window` is transient for (its WM_TRANSIENT_FOR): the window manager keeps a
// dialog over that one. Nothing when it is transient for no window.
std::optional<unsigned long> transient_for(const std::string& display, unsigned long window);
// The names in a window's _NET_WM_STATE ("_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE", ...).
std::vector<std::string> window_states(const std::string& display, unsigned long window);
// The window holding the keyboard focus.
unsigned long focused_window(const std::string& display);
// The window that owns the CLIPBOARD selection; 0 when none does (its owner's end, once the
// server has seen it, leaves none).
unsigned long clipboard_owner(const std::string& display);
// Whether the keyboard focus is on the client window `top` or on one of its children (GTK keeps
// a window's focus on a child of its own).
bool focus_within(const std::string& display, unsigned long top);
// The window the window manager holds active (_NET_ACTIVE_WINDOW); nothing when it names none.
std::optional<unsigned long> active_window(const std::string& display);
// How many windows shown straight on the root window (override-redirect ones, such as tooltips
// and menus) have `type_name` ("_NET_WM_WINDOW_TYPE_TOOLTIP", ...) among their window types.
size_t shown_windows_of_type(const std::string& display, const std::string& type_name);
// Those windows themselves, with where they are.
std::vector<XWindowState> shown_windows_with_type(const std::string& display, const std::string& type_name);
// Whether a window manager has taken the window up and shows it: its WM_STATE says NormalState,
// which the manager sets once it has handled the map.
bool managed_and_shown(const std::string& display, unsigned long window);
// Moves the pointer, and clicks the left button where it is, through XTest.
bool move_pointer(const std::string& display, int x, int y);
bool click(const std::string& display);
// Presses (or releases) the left button where the pointer is, as one half of a drag.
bool press_button(const std::string& display, bool down);
// Types printable ASCII text through XTest into whatever has the focus, holding Shift for the
// characters that need it; false at a character the keyboard has no key for.
bool type_text(const std::string& display, const std::string& text);

struct MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
};
// Replaces the display's monitors (RandR 1.5) with these; the first is the primary.
bool set_monitors(const std::string& display, const std::vector<MonitorRect>& monitors, std::string* reason);

// A child process for the length of a test (a window manager, a bus), ended when destroyed.
class BackgroundProcess {
 public:
  // argv[0] is the program path; `env` changes the test's own environment.
  BackgroundProcess(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env,
                    const std::filesystem::path& output);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool running() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Openbox on `display`, with its configuration under `home`; waits until it manages the screen.
// Null (with `reason`) when it cannot run here.
std::unique_ptr<BackgroundProcess> start_window_manager(const std::string& display, const std::filesystem::path& home,
                                                        std::string* reason);

// A private D-Bus session bus; `address()` is what DBUS_SESSION_BUS_ADDRESS takes.
class SessionBus {
 public:
  static std::unique_ptr<SessionBus> start(const std::filesystem::path& dir, std::string* reason);
  ~SessionBus();
  const std::string& address() const { return address_; }

 private:
  SessionBus() = default;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace velto::x11_testing
