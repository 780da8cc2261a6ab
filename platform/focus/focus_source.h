#pragma once
// Where the keyboard focus is, as the desktop tells it: the application whose window is active,
// and the focused accessible element with its role and whether it takes text.
//
// `open_x11_active_window` reads the X display: the window manager's _NET_ACTIVE_WINDOW (or,
// without a window manager, the input focus and its top-level window), with that window's
// WM_CLASS and _NET_WM_PID. `open_atspi_focus` asks the accessibility bus (AT-SPI 2 over
// D-Bus) for the object whose state holds "focused". The doubles in fake_focus.h answer from a
// script.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/result.h"

namespace velto::platform::focus {

struct ActiveApplication {
  std::optional<std::string> wm_class;  // the class half of WM_CLASS ("Gedit"), when set
  std::optional<int32_t> pid;           // _NET_WM_PID, when set
  bool operator==(const ActiveApplication&) const = default;
};

class ActiveWindow {
 public:
  virtual ~ActiveWindow() = default;
  // The application of the active window; nothing when no window is active. Any thread.
  virtual std::optional<ActiveApplication> active_application() = 0;
};

struct FocusedElement {
  std::string role;       // the accessible role's name: "text", "push button", "document web", ...
  bool editable = false;  // the element's state set holds "editable"
  bool operator==(const FocusedElement&) const = default;
};

class AccessibilityFocus {
 public:
  virtual ~AccessibilityFocus() = default;
  // The focused element inside the application of process `pid` when one is given, else in any
  // application. Nothing when there is no accessibility bus, no application or element holds
  // the focus, or a query failed or ran out of time. Any thread; blocks for at most the
  // implementation's time limit.
  virtual std::optional<FocusedElement> focused_element(std::optional<int32_t> pid) = 0;
};

// The active window of the named X display ($DISPLAY when empty); an error when the display
// cannot be opened.
Result<std::unique_ptr<ActiveWindow>> open_x11_active_window(const std::string& display_name);

struct AtspiOptions {
  // A query gives up once this has passed.
  std::chrono::milliseconds limit{1500};
  // Asks each application with one Collection query where it offers one; off walks its objects
  // instead (what toolkits without the query get; tests switch it off to exercise the walk).
  bool collection_query = true;
};

// The accessibility bus of the session: its address from AT_SPI_BUS_ADDRESS, else from the
// session bus's org.a11y.Bus. Nothing is connected until a query; each query connects afresh.
std::unique_ptr<AccessibilityFocus> open_atspi_focus(AtspiOptions options = {});

}  // namespace velto::platform::focus
