#pragma once
// What the shell asks of the X server itself where GDK has no answer: the pointer's place, the
// frame the window manager gives a window, and the monitors RandR 1.5 reports (GDK leaves out
// monitors without an output of their own, as `xrandr --setmonitor` makes them to split a wide
// screen). Kept apart because Xlib's macros clash with the application's names.

#include <array>
#include <optional>
#include <utility>
#include <vector>

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GdkWindow GdkWindow;

namespace velto::shell {

// Root-window coordinates in device pixels; nothing when the display is not an X display or the
// pointer is on another screen.
std::optional<std::pair<int, int>> query_x11_pointer(GdkDisplay* display);
// Whether the first, second or third pointer button is down; nothing as above.
std::optional<bool> query_x11_button_held(GdkDisplay* display);

struct X11Monitor {
  int x = 0, y = 0, width = 0, height = 0;  // device pixels
  bool primary = false;
};
// The active RandR monitors in the server's order; empty when the server has no RandR 1.5.
std::vector<X11Monitor> query_x11_monitors(GdkDisplay* display);

// What the window manager says its frame adds to each side of the toplevel (_NET_FRAME_EXTENTS),
// device pixels, in the order left, right, top, bottom; nothing until it has said.
std::optional<std::array<int, 4>> query_x11_frame_extents(GdkWindow* toplevel);

}  // namespace velto::shell
