#include "platform/focus/testing/desktop_session.h"

#include <unistd.h>

#include <X11/Xlib.h>

namespace velto::focus_testing {

std::unique_ptr<testing_support::PrivateSessionBus> start_session_bus(const std::string& display, std::string* reason) {
  if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) {
    if (reason) *reason = "the accessibility bus launcher is not installed";
    return nullptr;
  }
  // The accessibility bus launcher leaves its bus's address on the display's root window, where
  // programs look before they ask the session: left from an earlier session on this display, it
  // sends the new session's programs to a bus that is gone.
  if (Display* dpy = XOpenDisplay(display.c_str())) {
    XDeleteProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "AT_SPI_BUS", False));
    XCloseDisplay(dpy);
  }
  return testing_support::PrivateSessionBus::start(display, reason);
}

std::unique_ptr<FocusTarget> FocusTarget::start(const std::map<std::string, std::optional<std::string>>& env_changes,
                                                const std::string& focus) {
  auto child = testing_support::ReportingChild::start({VELTO_FOCUS_TARGET_PATH, focus}, env_changes);
  if (!child) return nullptr;
  // It quits when asked, within two seconds.
  child->grace = std::chrono::seconds(2);
  return std::unique_ptr<FocusTarget>(new FocusTarget(std::move(child)));
}

FocusTarget::~FocusTarget() { send("quit"); }

}  // namespace velto::focus_testing
