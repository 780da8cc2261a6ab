/*
 * One process-wide error handler sorts failed requests by connection: with an entry in the trap
 * map the error is stored there, otherwise it is logged. ErrorTrap adds, reads and removes that
 * entry, and syncs first so that errors land on the right side of each step.
 */
#include "platform/x11/x_display.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

#include "logging/log.h"

namespace velto::platform::x11 {
namespace {

constexpr const char* kTarget = "nodra_app_lib::x11";

std::mutex& traps_mu() {
  static std::mutex mu;
  return mu;
}
// The first error code seen per trapped connection (0: none yet). Guarded by traps_mu().
std::map<Display*, int>& traps() {
  static auto* m = new std::map<Display*, int>();
  return *m;
}

int log_and_continue(Display* dpy, XErrorEvent* error) {
  {
    std::lock_guard lock(traps_mu());
    auto it = traps().find(dpy);
    if (it != traps().end()) {
      // Later errors often follow from the first, so codes 10 and then 3 leave 10.
      if (it->second == 0) it->second = error->error_code;
      return 0;
    }
  }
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

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy) {
  XSync(dpy_, False);  // earlier requests' errors are not this trap's
  std::lock_guard lock(traps_mu());
  traps()[dpy_] = 0;
}

ErrorTrap::~ErrorTrap() {
  XSync(dpy_, False);
  std::lock_guard lock(traps_mu());
  traps().erase(dpy_);
}

int ErrorTrap::sync() {
  // The handler runs inside XSync on this thread and takes the same mutex, so the lock must come
  // after it or the thread would deadlock.
  XSync(dpy_, False);
  std::lock_guard lock(traps_mu());
  int code = traps()[dpy_];
  traps()[dpy_] = 0;
  return code;
}

}  // namespace velto::platform::x11
