/*
 * Reads window manager properties from an X display and turns them into screen rectangles. Both
 * public functions open a connection of their own, held by DisplayPtr so that every return closes
 * it, and fetch four numbers through cardinals.
 */
#include "platform/x11_testing/window_frame.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <vector>

#include "platform/x11/x_display.h"

namespace velto::x11_testing {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The first `n` cardinals of a window's property; nothing when it holds fewer.
std::optional<std::vector<long>> cardinals(Display* d, Window w, const char* name, unsigned long n) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, long(n), False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success ||
      !data)
    return std::nullopt;
  std::optional<std::vector<long>> out;
  // Xlib hands 32-bit items over as an array of long, 8 bytes apiece on 64-bit Linux, so the data
  // is read as long and not as int32_t.
  if (format == 32 && count >= n) {
    const auto* v = reinterpret_cast<const long*>(data);
    out = std::vector<long>(v, v + n);
  }
  XFree(data);
  return out;
}

}  // namespace

std::optional<ScreenRect> frame_of(const std::string& display, unsigned long window) {
  DisplayPtr d(platform::x11::open_display(display));
  if (!d) return std::nullopt;
  const auto extents = cardinals(d.get(), window, "_NET_FRAME_EXTENTS", 4);  // left, right, top, bottom
  XWindowAttributes attrs;
  if (!extents || !XGetWindowAttributes(d.get(), window, &attrs)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d.get(), window, DefaultRootWindow(d.get()), 0, 0, &x, &y, &child);
  const auto& e = *extents;
  // A 400 by 300 client at (105, 130) with extents 5, 5, 30, 5 gives a frame at (100, 100) of 410
  // by 335.
  return ScreenRect{x - int(e[0]), y - int(e[2]), attrs.width + int(e[0] + e[1]), attrs.height + int(e[2] + e[3])};
}

std::optional<ScreenRect> work_area(const std::string& display) {
  DisplayPtr d(platform::x11::open_display(display));
  if (!d) return std::nullopt;
  // The property lists x, y, width and height desktop by desktop; the first four values are the
  // first desktop's.
  const auto area = cardinals(d.get(), DefaultRootWindow(d.get()), "_NET_WORKAREA", 4);
  if (!area) return std::nullopt;
  return ScreenRect{int((*area)[0]), int((*area)[1]), int((*area)[2]), int((*area)[3])};
}

}  // namespace velto::x11_testing
