/*
 * Each function here asks the X server over the display connection GDK already holds and keeps
 * nothing between calls, so every answer is fresh and costs at least one wait for the server. A
 * null or non-X11 GDK object is turned away before any Xlib call and gives the empty result.
 */
#include "platform/shell/x11_queries.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

namespace velto::shell {

std::optional<std::pair<int, int>> query_x11_pointer(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  ::Display* x = gdk_x11_display_get_xdisplay(display);
  ::Window root = DefaultRootWindow(x), child = 0, root_back = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(x, root, &root_back, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return std::make_pair(rx, ry);
}

std::optional<bool> query_x11_button_held(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  ::Display* x = gdk_x11_display_get_xdisplay(display);
  ::Window root = DefaultRootWindow(x), child = 0, root_back = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(x, root, &root_back, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  // The mask also carries the modifier keys and buttons 4 and 5, so testing it whole would be
  // wrong: with only Caps Lock on it is 2, which shares no bit with these three, and the answer is
  // false.
  return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

std::vector<X11Monitor> query_x11_monitors(GdkDisplay* display) {
  std::vector<X11Monitor> out;
  if (!display || !GDK_IS_X11_DISPLAY(display)) return out;
  ::Display* x = gdk_x11_display_get_xdisplay(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // 1.4 gives 104 and is turned away, 1.5 gives 105 and passes. The check comes before
  // XRRGetMonitors because an older server does not know that request.
  if (!XRRQueryExtension(x, &event_base, &error_base) || !XRRQueryVersion(x, &major, &minor) ||
      major * 100 + minor < 105)
    return out;
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &n);
  for (int i = 0; i < n; ++i)
    out.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height, monitors[i].primary != 0});
  if (monitors) XRRFreeMonitors(monitors);
  return out;
}

std::optional<std::array<int, 4>> query_x11_frame_extents(GdkWindow* toplevel) {
  if (!toplevel || !GDK_IS_X11_WINDOW(toplevel)) return std::nullopt;
  ::Display* x = GDK_WINDOW_XDISPLAY(toplevel);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left_over = 0;
  unsigned char* data = nullptr;
  // The window can be gone on the server by the time it is asked about. The trap keeps that error
  // from reaching GDK's handler, which may end the process. The property request waits for its
  // reply, so its error has arrived before the trap is popped.
  gdk_x11_display_error_trap_push(gdk_window_get_display(toplevel));
  const int got = XGetWindowProperty(x, GDK_WINDOW_XID(toplevel), XInternAtom(x, "_NET_FRAME_EXTENTS", False), 0, 4,
                                     False, XA_CARDINAL, &type, &format, &count, &left_over, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(toplevel));
  std::optional<std::array<int, 4>> out;
  // Format 32 comes as an array of long, whatever a long's size.
  if (got == Success && type == XA_CARDINAL && format == 32 && count == 4) {
    const auto* v = reinterpret_cast<const long*>(data);
    out = std::array<int, 4>{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  }
  // Xlib can hand back memory even when the type, format or count was not the expected one, so
  // this stands outside the check.
  if (data) XFree(data);
  return out;
}

}  // namespace velto::shell
