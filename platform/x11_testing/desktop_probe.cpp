/*
 * Looks at and drives an X display from outside the application under test. Each query or input
 * function opens its own connection, does one thing and closes it, so no state passes between
 * calls except what the server holds. Windows are found by walking the tree from the root and
 * comparing properties; input goes in through XTest. The window manager and the session bus are
 * child processes that share one way of starting and ending, and both start functions return only
 * once the child has shown that it is ready, or has failed to within a time limit.
 */
#include "platform/x11_testing/desktop_probe.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/x11/x_display.h"
#include "support/process.h"

namespace velto::x11_testing {
namespace {

using namespace std::chrono_literals;

// Closes the connection on every way out of a function, which is why the early returns below need
// no clean-up for it.
struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display(const std::string& display) { return DisplayPtr(platform::x11::open_display(display)); }

// Accepts a property of any type, so STRING and UTF8_STRING both match. The length is counted in
// 32-bit units: 1024 of them read at most 4096 bytes, and a longer value is cut there. A window
// without the property gives Success with null data, hence the second test.
std::optional<std::string> text_property(Display* d, Window w, Atom name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
      !data)
    return std::nullopt;
  std::string out(reinterpret_cast<char*>(data), count);
  XFree(data);
  return out;
}

// Depth first, with the window itself tested before its children. The recursion matters under a
// window manager that reparents: the client window then sits inside a frame and is no direct child
// of the root.
std::optional<Window> search(Display* d, Window w, Atom role, const std::string& wanted) {
  if (auto r = text_property(d, w, role); r && *r == wanted) return w;
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  // Stops at the first match but falls through to the XFree, since Xlib allocated the list for the
  // caller.
  for (unsigned i = 0; i < n && !found; ++i) found = search(d, children[i], role, wanted);
  if (children) XFree(children);
  return found;
}

// Returns the child's pid, or -1 when fork fails. Standard error goes to the end of `output`, and
// standard output too unless a pipe is given for it.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
            const std::filesystem::path& output, int stdout_pipe = -1) {
  // Everything the child needs is prepared before fork.
  testing_support::ChildEnvironment environment(env);
  // These pointers lead into the strings of `argv`, which must stay unchanged until the fork;
  // execve needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out = output.string();
  pid_t pid = fork();
  if (pid == 0) {
    // The kernel kills the child when the thread that forked it ends, so a test that crashes
    // leaves no process behind. Start children from a thread that lives as long as they should.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child leads a process group with its own pid as number, which lets end() signal it
    // together with the helpers it starts in that group.
    setpgid(0, 0);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 2);
      if (stdout_pipe < 0) dup2(fd, 1);
    }
    // dup2 leaves descriptor 1 open across execve even when the pipe's own descriptors are marked
    // close-on-exec.
    if (stdout_pipe >= 0) dup2(stdout_pipe, 1);
    execve(args[0], args.data(), environment.envp());
    // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  return pid;
}

// Asks the group to stop, polls for 100 x 20 ms, about two seconds, then kills it and reaps the
// child. The pid test comes first because a failed fork left -1, and kill(-pid) would then signal
// process 1; with 0 it would signal the caller's own group.
void end(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits (up to a few seconds) until the window manager's client list holds `window`, or no
// longer holds it; false when it never does.
bool eventually_listed(Display* d, Window window, bool listed) {
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // A missing or unreadable list counts as empty, so waiting for a window to be gone also
    // succeeds when there is no list at all.
    bool found = false;
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      // Xlib hands over 32-bit property items as an array of longs, also where a long has 64 bits,
      // so the data can be read as Window values.
      const auto* windows = reinterpret_cast<const Window*>(data);
      found = std::find(windows, windows + count, window) != windows + count;
      XFree(data);
    }
    // Tested before the deadline, so the list is read at least once.
    if (found == listed) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

namespace {

// The first window below the root whose text property `property` is `wanted`, and where it is.
std::optional<XWindowState> find_window_by_property(const std::string& display, const char* property,
                                                    const std::string& wanted) {
  DisplayPtr d = open_display(display);
  if (!d) return std::nullopt;
  const Atom name = XInternAtom(d.get(), property, False);
  auto w = search(d.get(), DefaultRootWindow(d.get()), name, wanted);
  if (!w) return std::nullopt;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d.get(), *w, &attrs)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // The window's own x and y are relative to its parent, which may be a frame. Translating its
  // corner (0,0) gives root coordinates: a borderless client at (1,20) in a borderless frame at
  // (100,50) comes out at (101,70).
  XTranslateCoordinates(d.get(), *w, DefaultRootWindow(d.get()), 0, 0, &x, &y, &child);
  return XWindowState{*w, attrs.map_state == IsViewable, x, y, attrs.width, attrs.height};
}

}  // namespace

std::optional<XWindowState> find_window_by_role(const std::string& display, const std::string& role) {
  return find_window_by_property(display, "WM_WINDOW_ROLE", role);
}

std::optional<XWindowState> find_window_by_title(const std::string& display, const std::string& title) {
  return find_window_by_property(display, "_NET_WM_NAME", title);
}

std::optional<unsigned long> transient_for(const std::string& display, unsigned long window) {
  DisplayPtr d = open_display(display);
  if (!d) return std::nullopt;
  Window parent = None;
  // A hint that is present but names None counts as no hint.
  if (!XGetTransientForHint(d.get(), window, &parent) || parent == None) return std::nullopt;
  return parent;
}

// An empty result stands for a display that cannot be opened as well as for a window without
// states.
std::vector<std::string> window_states(const std::string& display, unsigned long window) {
  std::vector<std::string> out;
  DisplayPtr d = open_display(display);
  if (!d) return out;
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  const Atom state = XInternAtom(d.get(), "_NET_WM_STATE", False);
  if (XGetWindowProperty(d.get(), window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return out;
  auto* atoms = reinterpret_cast<Atom*>(data);
  for (unsigned long i = 0; i < count; ++i) {
    // Xlib allocates each name, so it is copied into the result and then freed.
    char* name = XGetAtomName(d.get(), atoms[i]);
    if (name) {
      out.push_back(name);
      XFree(name);
    }
  }
  XFree(data);
  return out;
}

size_t shown_windows_of_type(const std::string& display, const std::string& type_name) {
  return shown_windows_with_type(display, type_name).size();
}

std::vector<XWindowState> shown_windows_with_type(const std::string& display, const std::string& type_name) {
  std::vector<XWindowState> shown;
  DisplayPtr d = open_display(display);
  if (!d) return shown;
  const Atom window_type = XInternAtom(d.get(), "_NET_WM_WINDOW_TYPE", False);
  const Atom wanted = XInternAtom(d.get(), type_name.c_str(), False);
  Window root_return, parent;
  Window* children = nullptr;
  unsigned n = 0;
  // Looks at direct children of the root only, unlike search(): a client window inside a window
  // manager's frame is not counted.
  if (!XQueryTree(d.get(), DefaultRootWindow(d.get()), &root_return, &parent, &children, &n)) return shown;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d.get(), children[i], &a) || a.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d.get(), children[i], window_type, 0, 16, False, XA_ATOM, &type, &format, &count, &after,
                           &data) != Success ||
        !data)
      continue;
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    // A window may list several types in order of preference, and any position counts. Its x and y
    // need no translation here, because its parent is the root.
    if (std::find(atoms, atoms + count, wanted) != atoms + count)
      shown.push_back(XWindowState{children[i], true, a.x, a.y, a.width, a.height});
    XFree(data);
  }
  if (children) XFree(children);
  return shown;
}

bool managed_and_shown(const std::string& display, unsigned long window) {
  DisplayPtr d = open_display(display);
  if (!d) return false;
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  const Atom wm_state = XInternAtom(d.get(), "WM_STATE", False);
  // The property's type is the atom WM_STATE itself, not a standard type, so that atom is passed
  // twice.
  if (XGetWindowProperty(d.get(), window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return false;
  // The state is the first item. Format and count are checked before it is read, since the
  // property may be empty or of another layout.
  const bool normal = format == 32 && count >= 1 && reinterpret_cast<long*>(data)[0] == NormalState;
  XFree(data);
  return normal;
}

// Besides a window id this can give 0, for no focus or a display that does not open, and 1
// (PointerRoot), when the focus follows the pointer.
unsigned long focused_window(const std::string& display) {
  DisplayPtr d = open_display(display);
  if (!d) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d.get(), &focus, &revert);
  return focus;
}

unsigned long clipboard_owner(const std::string& display) {
  DisplayPtr d = open_display(display);
  if (!d) return 0;
  return XGetSelectionOwner(d.get(), XInternAtom(d.get(), "CLIPBOARD", False));
}

bool focus_within(const std::string& display, unsigned long top) {
  DisplayPtr d = open_display(display);
  if (!d) return false;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d.get(), &focus, &revert);
  if (focus == top) return true;
  // None and PointerRoot are special values and no windows, so the tree must not be queried for
  // them.
  if (focus == None || focus == PointerRoot) return false;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // Goes up one level only: a focus window whose parent is a child of `top` gives false.
  const bool child = XQueryTree(d.get(), focus, &root, &parent, &children, &count) != 0 && parent == top;
  if (children) XFree(children);
  return child;
}

std::optional<unsigned long> active_window(const std::string& display) {
  DisplayPtr d = open_display(display);
  if (!d) return std::nullopt;
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  const Atom active = XInternAtom(d.get(), "_NET_ACTIVE_WINDOW", False);
  if (XGetWindowProperty(d.get(), DefaultRootWindow(d.get()), active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) != Success ||
      !data)
    return std::nullopt;
  // The manager writes None when no window is active, which ends as an empty result just like a
  // missing property.
  const Window window = count == 1 && format == 32 ? *reinterpret_cast<Window*>(data) : None;
  XFree(data);
  if (window == None) return std::nullopt;
  return window;
}

bool move_pointer(const std::string& display, int x, int y) {
  DisplayPtr d = open_display(display);
  if (!d) return false;
  // Screen -1 means the one the pointer is on. The last argument of XTest calls is a delay in
  // milliseconds, and CurrentTime is 0, so the event is sent at once.
  XTestFakeMotionEvent(d.get(), -1, x, y, CurrentTime);
  XSync(d.get(), False);
  return true;
}

bool click(const std::string& display) {
  DisplayPtr d = open_display(display);
  if (!d) return false;
  XTestFakeButtonEvent(d.get(), 1, True, CurrentTime);
  // Sends the press before the pause. Without it both halves would wait in Xlib's buffer and reach
  // the server together, with no time between them.
  XSync(d.get(), False);
  std::this_thread::sleep_for(30ms);
  XTestFakeButtonEvent(d.get(), 1, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

// A press stays in force after the return, so a drag is a call with true, pointer moves, then a
// call with false.
bool press_button(const std::string& display, bool down) {
  DisplayPtr d = open_display(display);
  if (!d) return false;
  XTestFakeButtonEvent(d.get(), 1, down ? True : False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

bool type_text(const std::string& display, const std::string& text) {
  DisplayPtr d = open_display(display);
  if (!d) return false;
  const KeyCode shift = XKeysymToKeycode(d.get(), XK_Shift_L);
  for (char c : text) {
    const auto ch = static_cast<unsigned char>(c);
    // Newline and tab are refused as well, and so is every byte of a multi-byte UTF-8 character,
    // since those are 0x80 or above.
    if (ch < 0x20 || ch > 0x7E) return false;
    // The keysym of a printable ASCII character is its own code ("." is XK_period); a character
    // on the shifted level of its key (capitals, "%", ":") is typed with Shift held.
    const KeySym sym = ch;
    const KeyCode code = XKeysymToKeycode(d.get(), sym);
    if (!code) return false;
    // Compares with what the key gives without Shift: "a" is that keysym itself, while "A" sits on
    // the same key, whose plain level gives "a", so Shift is held.
    const bool shifted = XkbKeycodeToKeysym(d.get(), code, 0, 0) != sym;
    if (shifted && !shift) return false;
    if (shifted) XTestFakeKeyEvent(d.get(), shift, True, CurrentTime);
    XTestFakeKeyEvent(d.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(d.get(), code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d.get(), shift, False, CurrentTime);
  }
  XSync(d.get(), False);
  return true;
}

bool set_monitors(const std::string& display, const std::vector<MonitorRect>& monitors, std::string* reason) {
  DisplayPtr d = open_display(display);
  if (!d) {
    *reason = "cannot open " + display;
    return false;
  }
  Window root = DefaultRootWindow(d.get());
  int major = 0, minor = 0;
  // Version 1.5 makes 105 and passes, 1.4 makes 104 and fails; the monitor requests below came
  // with 1.5.
  if (!XRRQueryVersion(d.get(), &major, &minor) || major * 100 + minor < 105) {
    *reason = "the X server has no RandR 1.5";
    return false;
  }
  XRRScreenResources* res = XRRGetScreenResources(d.get(), root);
  if (!res || res->noutput < 1) {
    if (res) XRRFreeScreenResources(res);
    *reason = "the X server reports no output";
    return false;
  }
  // The id is a plain number and stays usable after the resources are freed.
  RROutput output = res->outputs[0];
  XRRFreeScreenResources(res);
  const int mm_per_px_num = 254, mm_per_px_den = 960;  // 96 dpi
  for (size_t i = 0; i < monitors.size(); ++i) {
    // Only the first monitor has room for an output; the others are bare rectangles with none.
    XRRMonitorInfo* m = XRRAllocateMonitor(d.get(), i == 0 ? 1 : 0);
    const std::string name = "VELTO-" + std::to_string(i + 1);
    m->name = XInternAtom(d.get(), name.c_str(), False);
    m->primary = i == 0;
    m->automatic = False;
    m->x = monitors[i].x;
    m->y = monitors[i].y;
    m->width = monitors[i].width;
    m->height = monitors[i].height;
    // One pixel at 96 dpi is 25.4 / 96 mm, written as 254 / 960 to stay in integers. Multiplying
    // first matters, as 254 / 960 alone is 0: 1920 pixels give 508 mm.
    m->mwidth = monitors[i].width * mm_per_px_num / mm_per_px_den;
    m->mheight = monitors[i].height * mm_per_px_num / mm_per_px_den;
    // The first monitor takes the screen's output, so the server drops the monitor it made for it.
    if (i == 0) m->outputs[0] = output;
    XRRSetMonitor(d.get(), root, m);
    XFree(m);
  }
  XSync(d.get(), False);
  int n = 0;
  XRRMonitorInfo* now = XRRGetMonitors(d.get(), root, False, &n);
  if (now) XRRFreeMonitors(now);
  // XRRSetMonitor returns no result, so the count read back is the check. It also catches a
  // monitor that was there before and has not been dropped.
  if (n != int(monitors.size())) {
    *reason = "the X server reports " + std::to_string(n) + " monitors";
    return false;
  }
  return true;
}

BackgroundProcess::BackgroundProcess(std::vector<std::string> argv,
                                     const std::map<std::string, std::optional<std::string>>& env,
                                     const std::filesystem::path& output)
    : pid_(spawn(argv, env, output)) {}

BackgroundProcess::~BackgroundProcess() { end(pid_); }

// waitpid gives 0 while the child has not ended. The pid test guards a failed fork, since
// waitpid(-1) would ask about any child of the test.
bool BackgroundProcess::running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::unique_ptr<BackgroundProcess> start_window_manager(const std::string& display, const std::filesystem::path& home,
                                                        std::string* reason) {
  if (access("/usr/bin/openbox", X_OK) != 0) {
    *reason = "openbox is not installed";
    return nullptr;
  }
  std::filesystem::create_directories(home);
  // From here `wm` owns the process, so each null return below also ends openbox.
  auto wm = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
      std::map<std::string, std::optional<std::string>>{{"DISPLAY", display},
                                                        {"HOME", home.string()},
                                                        {"XDG_CONFIG_HOME", (home / "config").string()},
                                                        {"XDG_CACHE_HOME", (home / "cache").string()},
                                                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
      home / "openbox.log");
  // Openbox marks the root window early in its start-up, before it handles the windows that
  // are mapped (a map request sent then is lost): it is ready once it has framed a window of ours.
  DisplayPtr d = open_display(display);
  if (!d) {
    *reason = "cannot open " + display;
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each round maps a new probe window, because a map request that came too early is never
  // answered. The loop also ends early when openbox exits.
  while (std::chrono::steady_clock::now() < deadline && wm->running()) {
    Window probe = XCreateSimpleWindow(d.get(), DefaultRootWindow(d.get()), 0, 0, 10, 10, 0, 0, 0);
    // Selected before the map, or the two notices awaited below could be missed.
    XSelectInput(d.get(), probe, StructureNotifyMask);
    XMapWindow(d.get(), probe);
    XFlush(d.get());
    bool mapped = false, framed = false;
    const auto wait_end = std::chrono::steady_clock::now() + 500ms;
    // Both notices are needed, in either order: a map without a reparent means that no manager
    // framed the window. After 500 ms the round gives up on this probe.
    while (!(mapped && framed) && std::chrono::steady_clock::now() < wait_end) {
      while (XPending(d.get())) {
        XEvent ev;
        XNextEvent(d.get(), &ev);
        if (ev.type == MapNotify && ev.xmap.window == probe) mapped = true;
        if (ev.type == ReparentNotify && ev.xreparent.window == probe) framed = true;
      }
      if (!(mapped && framed)) std::this_thread::sleep_for(10ms);
    }
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    const Atom check = XInternAtom(d.get(), "_NET_SUPPORTING_WM_CHECK", False);
    bool managed = false;
    if (XGetWindowProperty(d.get(), DefaultRootWindow(d.get()), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      XFree(data);
      // Exactly one window id in this property is the sign by which a window manager declares
      // itself on the root.
      managed = count == 1;
    }
    // Openbox lets go of a destroyed window only once it reads that it is gone, and then it still
    // moves it back to the root window and maps it by its id; a connection opened after this one
    // closes gets the same ids, so a test's first window would be taken for the dead probe (left
    // unmanaged, 10x10 in the corner). Openbox lists the probe among its clients once it manages
    // it and drops it after that last request: this connection stays open until then.
    const bool listed = mapped && framed && managed && eventually_listed(d.get(), probe, true);
    // Destroyed in every round, also a failed one, so that probes do not pile up on the display.
    XDestroyWindow(d.get(), probe);
    XSync(d.get(), False);
    if (listed && eventually_listed(d.get(), probe, false)) return wm;
  }
  *reason = "openbox did not start";
  return nullptr;
}

std::unique_ptr<SessionBus> SessionBus::start(const std::filesystem::path& dir, std::string* reason) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) {
    *reason = "dbus-daemon is not installed";
    return nullptr;
  }
  std::filesystem::create_directories(dir);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the daemon, which is left with just the copy made as
  // its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *reason = "cannot create a pipe";
    return nullptr;
  }
  // A Unix socket path must fit in 108 bytes on Linux, so `dir` has to be short.
  const std::string address = "unix:path=" + (dir / "bus").string();
  std::unique_ptr<SessionBus> bus(new SessionBus);
  // Once the pid is stored, the destructor of `bus` ends the daemon on the failing return below.
  bus->pid_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                     "--address=" + address},
                    {}, dir / "dbus.log", out[1]);
  // With this copy of the write end open, read would never report end of file if the daemon died.
  close(out[1]);
  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The address may arrive in pieces, so reading goes on up to the line's end. Polling in steps of
  // 100 ms lets the deadline be checked while nothing arrives.
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd = {out[0], POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    // End of file means the daemon has closed its output, so waiting out the deadline would be
    // pointless.
    if (n <= 0) break;
    printed.append(buf, size_t(n));
  }
  close(out[0]);
  if (printed.find('\n') == std::string::npos) {
    *reason = "dbus-daemon did not start";
    return nullptr;
  }
  // Takes the address as the daemon printed it, without the newline, since the daemon adds its
  // guid to the one it was given.
  bus->address_ = printed.substr(0, printed.find('\n'));
  return bus;
}

SessionBus::~SessionBus() { end(pid_); }

}  // namespace velto::x11_testing
