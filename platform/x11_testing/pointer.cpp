/*
 * Polls an X display until a viewable window passes a test, and sends pointer events through
 * XTest. Both finders wrap their condition in a WindowTest and pass it to find, which repeats
 * search over the window tree until there is a match or the deadline has passed. No state is
 * shared: a connection is opened and closed within the call that needs it.
 */
#include "platform/x11_testing/pointer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <functional>
#include <thread>

#include "platform/x11/x_display.h"

namespace velto::x11_testing {
namespace {

std::optional<std::string> title_of(Display* d, Window w) {
  XTextProperty prop;
  if (!XGetWMName(d, w, &prop) || !prop.value) return std::nullopt;
  // The bytes are taken as stored, with no conversion from the property's encoding, so titles
  // compare byte for byte.
  std::string title(reinterpret_cast<const char*>(prop.value), prop.nitems);
  XFree(prop.value);
  return title;
}

bool of_class(Display* d, Window w, const std::string& res_class) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  const bool match = (hint.res_name && res_class == hint.res_name) || (hint.res_class && res_class == hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

using WindowTest = std::function<bool(Display*, Window)>;

// Tests w before its children, so an outer window wins over a match inside it. depth is the number
// of levels still to descend: the 3 that find passes reaches the root's great-grandchildren.
std::optional<WindowFrame> search(Display* d, Window w, const WindowTest& wanted, int depth) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && wanted(d, w)) {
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
  // XQueryTree lists siblings from the bottom of the stack up, so of two matching siblings the
  // lower one is returned.
  for (unsigned i = 0; i < count && !found; ++i) found = search(d, children[i], wanted, depth - 1);
  if (children) XFree(children);
  return found;
}

std::optional<WindowFrame> find(const std::string& display, const WindowTest& wanted,
                                std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A display that cannot be opened yet is retried like a missing window. The deadline is
    // checked after the search, so even a zero timeout gets one look.
    if (Display* d = platform::x11::open_display(display)) {
      auto found = search(d, DefaultRootWindow(d), wanted, 3);
      XCloseDisplay(d);
      if (found) return found;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::optional<WindowFrame> find_window(const std::string& display, const std::string& title,
                                       std::chrono::milliseconds timeout) {
  return find(
      display, [&](Display* d, Window w) { return title_of(d, w) == title; }, timeout);
}

std::optional<WindowFrame> find_window_of_class(const std::string& display, const std::string& res_class,
                                                std::chrono::milliseconds timeout) {
  return find(
      display, [&](Display* d, Window w) { return of_class(d, w, res_class); }, timeout);
}

bool click_at(const std::string& display, int x, int y) {
  Display* d = platform::x11::open_display(display);
  if (!d) return false;
  int event, error, major, minor;
  const bool ok = XTestQueryExtension(d, &event, &error, &major, &minor);
  if (ok) {
    // The last argument is a delay in milliseconds; CurrentTime is 0, so nothing is held back.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return ok;
}

}  // namespace velto::x11_testing
