#include "platform/x11_testing/pointer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <thread>

#include "platform/x11/x_display.h"

namespace velto::x11_testing {
namespace {

std::optional<std::string> title_of(Display* d, Window w) {
  XTextProperty prop;
  if (!XGetWMName(d, w, &prop) || !prop.value) return std::nullopt;
  std::string title(reinterpret_cast<const char*>(prop.value), prop.nitems);
  XFree(prop.value);
  return title;
}

std::optional<WindowFrame> search(Display* d, Window w, const std::string& title, int depth) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && title_of(d, w) == title) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return WindowFrame{x, y, attrs.width, attrs.height};
  }
  if (depth == 0) return std::nullopt;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<WindowFrame> found;
  for (unsigned i = 0; i < count && !found; ++i) found = search(d, children[i], title, depth - 1);
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<WindowFrame> find_window(const std::string& display, const std::string& title,
                                       std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Display* d = platform::x11::open_display(display)) {
      auto found = search(d, DefaultRootWindow(d), title, 3);
      XCloseDisplay(d);
      if (found) return found;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool click_at(const std::string& display, int x, int y) {
  Display* d = platform::x11::open_display(display);
  if (!d) return false;
  int event, error, major, minor;
  const bool ok = XTestQueryExtension(d, &event, &error, &major, &minor);
  if (ok) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return ok;
}

}  // namespace velto::x11_testing
