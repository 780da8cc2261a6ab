#include "platform/x11/x_display.h"

#include <X11/Xlib.h>

#include <mutex>

#include "logging/log.h"

namespace velto::platform::x11 {
namespace {

constexpr const char* kTarget = "nodra_app_lib::x11";

int log_and_continue(Display* dpy, XErrorEvent* error) {
  char text[160] = {};
  XGetErrorText(dpy, error->error_code, text, sizeof text);
  log::warn(kTarget, "X request {} failed on resource {:#x}: {}", static_cast<int>(error->request_code),
            static_cast<unsigned long>(error->resourceid), text);
  return 0;
}

}  // namespace

Display* open_display(const std::string& name) {
  static std::once_flag installed;
  std::call_once(installed, [] { XSetErrorHandler(log_and_continue); });
  return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

}  // namespace velto::platform::x11
