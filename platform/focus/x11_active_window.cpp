// The project's headers come first: Xlib defines macros (Status, Bool) that clash with them.
#include "platform/focus/focus_source.h"
#include "platform/x11/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

namespace velto::platform::focus {
namespace {

// Reads one 32-bit item of a property (a window or a cardinal); nothing when it is missing, of
// another type, or the window is gone.
std::optional<unsigned long> read_item(Display* dpy, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actual, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> out;
  // Xlib hands 32-bit items back as longs.
  if (data && actual == type && format == 32 && count == 1) out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

class X11ActiveWindow final : public ActiveWindow {
 public:
  explicit X11ActiveWindow(Display* dpy)
      : dpy_(dpy),
        net_active_window_(XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False)),
        net_wm_pid_(XInternAtom(dpy, "_NET_WM_PID", False)) {}
  ~X11ActiveWindow() override { XCloseDisplay(dpy_); }
  X11ActiveWindow(const X11ActiveWindow&) = delete;
  X11ActiveWindow& operator=(const X11ActiveWindow&) = delete;

  std::optional<ActiveApplication> active_application() override {
    std::lock_guard lock(mu_);
    const Window root = DefaultRootWindow(dpy_);
    Window w = None;
    // The window manager's word first: the client window it activated.
    if (auto active = read_item(dpy_, root, net_active_window_, XA_WINDOW)) w = static_cast<Window>(*active);
    if (w == None) {
      // No window manager that says: the input focus (which may be an inner window of the
      // application, so the search below climbs to the window that names it).
      int revert = 0;
      XGetInputFocus(dpy_, &w, &revert);
      if (w == None || w == PointerRoot || w == root) return std::nullopt;
    }
    const Window named = named_ancestor(w);
    ActiveApplication app;
    XClassHint hint{};
    if (XGetClassHint(dpy_, named, &hint)) {
      if (hint.res_class && *hint.res_class) app.wm_class = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (auto pid = read_item(dpy_, named, net_wm_pid_, XA_CARDINAL); pid && *pid > 0 && *pid <= 0x7fffffffUL)
      app.pid = static_cast<int32_t>(*pid);
    return app;
  }

 private:
  // `w` or the nearest window above it that carries WM_CLASS; `w` when none does.
  Window named_ancestor(Window w) {
    const Window root = DefaultRootWindow(dpy_);
    for (Window cur = w; cur != None && cur != root;) {
      XClassHint hint{};
      if (XGetClassHint(dpy_, cur, &hint)) {
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return cur;
      }
      Window root_ret = None, parent = None;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(dpy_, cur, &root_ret, &parent, &children, &n)) break;
      if (children) XFree(children);
      cur = parent;
    }
    return w;
  }

  std::mutex mu_;  // one request sequence at a time on the connection
  Display* dpy_;   // used under mu_
  Atom net_active_window_;
  Atom net_wm_pid_;
};

}  // namespace

Result<std::unique_ptr<ActiveWindow>> open_x11_active_window(const std::string& display_name) {
  Display* dpy = x11::open_display(display_name);
  if (!dpy) return make_error("cannot open the X display '" + display_name + "'");
  return std::unique_ptr<ActiveWindow>(std::make_unique<X11ActiveWindow>(dpy));
}

}  // namespace velto::platform::focus
