// The sound server's recording streams through libpulse's introspection, and the top-level
// windows through Xlib. Each call opens its own short connection, so a sound server or display
// that went away and came back is simply found again.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "platform/call_signals/call_signals.h"

namespace velto::platform::calls {
namespace {

// A sound-server question must not hold the detection thread for long.
constexpr auto kPulseLimit = std::chrono::seconds(2);
// Windows looked at per call, at most.
constexpr size_t kWindowLimit = 512;

std::string pulse_property(pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

struct PulseQuery {
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  std::set<uint32_t> monitors;  // indexes of sources that monitor an output
  std::vector<std::pair<uint32_t, MicUser>> streams;
  int pending = 0;
  bool failed = false;

  ~PulseQuery() {
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_mainloop_free(loop);
  }

  // Runs the loop until `done` or the time limit; false on the limit or a failed connection.
  template <typename Done>
  bool run_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + kPulseLimit;
    while (!done() && !failed) {
      if (std::chrono::steady_clock::now() >= until) return false;
      if (pa_mainloop_iterate(loop, 0, nullptr) < 0) return false;
      if (!done()) usleep(1000);
    }
    return !failed;
  }
};

std::optional<std::vector<MicUser>> pulse_microphone_users() {
  PulseQuery q;
  q.loop = pa_mainloop_new();
  if (!q.loop) return std::nullopt;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Velto call detection");
  q.ctx = pa_context_new_with_proplist(pa_mainloop_get_api(q.loop), "Velto call detection", props);
  pa_proplist_free(props);
  if (!q.ctx || pa_context_connect(q.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::nullopt;
  auto ready = [&] {
    const pa_context_state_t s = pa_context_get_state(q.ctx);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) q.failed = true;
    return s == PA_CONTEXT_READY;
  };
  if (!q.run_until(ready)) return std::nullopt;

  q.pending = 2;
  pa_operation* sources = pa_context_get_source_info_list(
      q.ctx,
      [](pa_context*, const pa_source_info* info, int eol, void* self) {
        auto* query = static_cast<PulseQuery*>(self);
        if (eol) {
          if (eol < 0) query->failed = true;
          --query->pending;
          return;
        }
        if (info->monitor_of_sink != PA_INVALID_INDEX) query->monitors.insert(info->index);
      },
      &q);
  pa_operation* outputs = pa_context_get_source_output_info_list(
      q.ctx,
      [](pa_context*, const pa_source_output_info* info, int eol, void* self) {
        auto* query = static_cast<PulseQuery*>(self);
        if (eol) {
          if (eol < 0) query->failed = true;
          --query->pending;
          return;
        }
        MicUser u;
        u.binary = pulse_property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        u.name = pulse_property(info->proplist, PA_PROP_APPLICATION_NAME);
        const std::string pid = pulse_property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        try {
          u.pid = pid.empty() ? -1 : std::stoll(pid);
        } catch (...) {
          u.pid = -1;
        }
        query->streams.emplace_back(info->source, std::move(u));
      },
      &q);
  if (sources) pa_operation_unref(sources);
  if (outputs) pa_operation_unref(outputs);
  if (!sources || !outputs) return std::nullopt;
  if (!q.run_until([&] { return q.pending == 0; })) return std::nullopt;

  const int64_t own = static_cast<int64_t>(getpid());
  std::vector<MicUser> users;
  for (auto& [source, user] : q.streams)
    if (!q.monitors.count(source) && user.pid != own) users.push_back(std::move(user));
  return users;
}

// An X property as text (UTF8_STRING or a Latin-1/STRING value taken as it is).
std::optional<std::string> text_property(Display* dpy, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data && actual == type && format == 8) out = std::string(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::optional<Window> window_property(Display* dpy, Window w, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, 1, False, XA_WINDOW, &actual, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<Window> out;
  if (data && actual == XA_WINDOW && format == 32 && count == 1) out = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return out;
}

class DesktopCallSignals final : public CallSignals {
 public:
  std::optional<std::vector<MicUser>> microphone_users() override { return pulse_microphone_users(); }

  std::vector<DesktopWindow> windows() override {
    std::vector<DesktopWindow> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    const Window root = DefaultRootWindow(dpy);
    for (Window w : client_windows(dpy, root)) {
      if (out.size() >= kWindowLimit) break;
      XClassHint hint{};
      if (!XGetClassHint(dpy, w, &hint)) continue;
      DesktopWindow d;
      d.instance = hint.res_name ? hint.res_name : "";
      d.klass = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
      auto title = text_property(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), utf8);
      if (!title) title = text_property(dpy, w, XA_WM_NAME, XA_STRING);
      d.title = title.value_or("");
      out.push_back(std::move(d));
    }
    XCloseDisplay(dpy);
    return out;
  }

  std::optional<std::string> frontmost_instance() override {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    std::optional<std::string> out;
    if (auto active = window_property(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False));
        active && *active != None) {
      XClassHint hint{};
      if (XGetClassHint(dpy, *active, &hint)) {
        if (hint.res_name) out = hint.res_name;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
    }
    XCloseDisplay(dpy);
    return out;
  }

 private:
  // The window manager's client list; without a window manager, the root's mapped children.
  static std::vector<Window> client_windows(Display* dpy, Window root) {
    std::vector<Window> out;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), 0, kWindowLimit, False, XA_WINDOW,
                           &actual, &format, &count, &after, &data) == Success &&
        data && actual == XA_WINDOW && format == 32) {
      auto* list = reinterpret_cast<unsigned long*>(data);
      out.assign(list, list + count);
    }
    if (data) XFree(data);
    if (!out.empty()) return out;
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, root, &root_back, &parent, &children, &n) && children) {
      for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable) out.push_back(children[i]);
      }
      XFree(children);
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<CallSignals> desktop_call_signals() { return std::make_unique<DesktopCallSignals>(); }

}  // namespace velto::platform::calls
