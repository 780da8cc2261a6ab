#include "platform/x11_testing/compositing.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "platform/x11/x_display.h"

namespace velto::x11_testing {

struct CompositingManagerStandIn::Impl {
  Display* display = nullptr;
  Window owner = 0;
};

std::unique_ptr<CompositingManagerStandIn> CompositingManagerStandIn::start(const std::string& display,
                                                                            std::string* reason) {
  // Impl has no destructor that closes the connection, so each failing return after the open
  // closes it by hand.
  auto impl = std::make_unique<Impl>();
  impl->display = platform::x11::open_display(display);
  if (!impl->display) {
    *reason = "cannot open " + display;
    return nullptr;
  }
  Display* d = impl->display;
  // The name carries the screen number: for default screen 0 it is _NET_WM_CM_S0.
  const Atom selection = XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
  if (XGetSelectionOwner(d, selection) != None) {
    *reason = "another program holds the compositing manager's selection";
    XCloseDisplay(d);
    return nullptr;
  }
  impl->owner = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, impl->owner, CurrentTime);
  XSync(d, False);
  // XSetSelectionOwner reports no refusal, so only asking the server again shows whether the claim
  // held.
  if (XGetSelectionOwner(d, selection) != impl->owner) {
    *reason = "the compositing manager's selection could not be taken";
    XCloseDisplay(d);
    return nullptr;
  }
  return std::unique_ptr<CompositingManagerStandIn>(new CompositingManagerStandIn(std::move(impl)));
}

CompositingManagerStandIn::CompositingManagerStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the connection destroys the owner window, which gives the selection up.
CompositingManagerStandIn::~CompositingManagerStandIn() {
  if (impl_ && impl_->display) XCloseDisplay(impl_->display);
}

bool paint_desktop(const std::string& display, const std::array<int, 3>& rgb) {
  Display* d = platform::x11::open_display(display);
  if (!d) return false;
  // A TrueColor root of 24 bits takes the colour as its pixel.
  const unsigned long pixel = (unsigned long)(rgb[0]) << 16 | (unsigned long)(rgb[1]) << 8 | (unsigned long)(rgb[2]);
  // Red 255, green 128, blue 0 gives 0xFF8000. Setting the background repaints nothing by itself;
  // the clear below does.
  XSetWindowBackground(d, DefaultRootWindow(d), pixel);
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

std::optional<WindowLook> window_look(const std::string& display, unsigned long window) {
  Display* d = platform::x11::open_display(display);
  if (!d) return std::nullopt;
  XWindowAttributes attrs;
  std::optional<WindowLook> out;
  if (XGetWindowAttributes(d, window, &attrs)) {
    Bool bounding = False, clip = False;
    int x = 0, y = 0, cx = 0, cy = 0;
    unsigned w = 0, h = 0, cw = 0, ch = 0;
    XShapeQueryExtents(d, window, &bounding, &x, &y, &w, &h, &clip, &cx, &cy, &cw, &ch);
    out = WindowLook{attrs.depth, bounding != False};
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace velto::x11_testing
