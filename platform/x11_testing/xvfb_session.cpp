/*
 * Starts a private Xvfb server, and runs a window that records typed and pasted text and can own
 * the clipboard. The server reports its display number through a pipe, which start waits on. Once
 * ReceiverWindow::open has started the window's thread, that thread alone uses the X connection
 * until the destructor has joined it. Other threads hand it work through post or call, and read
 * the results under mu, with cv announcing changes.
 */
#include "platform/x11_testing/xvfb_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/x11/x_display.h"
#include "support/process.h"

namespace velto::x11_testing {

// Linux delivers the parent-death signal when the thread that forked ends, so call this from a
// thread that lives as long as the server is needed.
std::unique_ptr<XvfbSession> XvfbSession::start(std::string* reason, const std::string& screen) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) {
    if (reason) *reason = "Xvfb is not installed";
    return nullptr;
  }
  // The server picks a free display itself and writes its number once it accepts
  // connections, so test processes started side by side never share a server.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    if (reason) *reason = "cannot create a pipe";
    return nullptr;
  }
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  testing_support::ChildEnvironment env({{"XAUTHORITY", std::nullopt}});
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", screen.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    if (reason) *reason = "cannot fork";
    return nullptr;
  }
  if (pid == 0) {
    // The server ends with the test process rather than at suite tear-down: work a test
    // leaves behind (a delayed clipboard restore) may still hold a connection, and Xlib ends
    // the process when a connection breaks.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its signal will not come; a parent of 1 shows
    // that the child has already been handed to init.
    if (getppid() == 1) _exit(0);
    testing_support::child_quiet_with_fd3(ready[1]);
    execve("/usr/bin/Xvfb", const_cast<char* const*>(argv), env.envp());
    // Reached only when execve fails. The exit closes the child's write end, so the parent reads
    // end of file instead of waiting out the 20 seconds.
    _exit(127);
  }
  // While the parent kept its own write end open, read could not report end of file for a server
  // that died.
  close(ready[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, so the newline marks its end: "9" followed by "9\n" gives
  // display ":99".
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd = {ready[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16];
    ssize_t n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    kill(pid, SIGKILL);
    // Reaps the killed child so that it does not stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    if (reason) *reason = "Xvfb did not start";
    return nullptr;
  }
  number.erase(number.find('\n'));
  return std::unique_ptr<XvfbSession>(new XvfbSession(":" + number));
}

// The thread and the state it shares with callers. The Impl stays at one heap address because the
// thread holds a raw pointer to it.
struct ReceiverWindow::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard, utf8, prop, targets;
  int wake = -1;
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string text;  // guarded by mu
  int pastes = 0;    // guarded by mu
  bool read_on_paste = true;  // guarded by mu
  std::deque<std::function<void()>> tasks;  // guarded by mu

  // Thread-owned.
  std::vector<std::pair<std::string, std::string>> owned;
  // True while this window holds the clipboard: set by copy, cleared by SelectionClear.
  bool owner = false;

  void append(const std::string& s) {
    std::lock_guard lock(mu);
    text += s;
    cv.notify_all();
  }

  // The task is queued before the wake-up is written, so a woken thread finds it. The eventfd adds
  // up its writes, so several posts may cause one wake-up; run therefore takes the whole queue.
  void post(std::function<void()> t) {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(t));
    }
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  // Runs fn on the window's thread and blocks for its result, which is why the task may capture
  // locals by reference. Calling it from that thread would deadlock, as the task could not start.
  template <class R>
  R call(std::function<R()> fn) {
    std::promise<R> p;
    auto f = p.get_future();
    post([&] { p.set_value(fn()); });
    return f.get();
  }

  // Latin-1 keysyms equal their code points, and other characters are 0x01000000 plus the code
  // point. Anything else, such as a Shift or arrow key, gives an empty string.
  static std::string utf8_of(KeySym sym) {
    uint32_t cp = 0;
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF))
      cp = static_cast<uint32_t>(sym);
    else if ((sym & 0xFF000000) == 0x01000000)
      cp = static_cast<uint32_t>(sym & 0xFFFFFF);
    else
      return {};
    std::string out;
    // U+00E9 becomes C3 A9 in the two-byte branch, and U+20AC becomes E2 82 AC in the three-byte
    // one.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
  }

  // Events that are not the wanted one go to handle, so selection requests are still served during
  // the wait. It can be re-entered, since a paste key handled here starts another convert.
  template <class Pred>
  bool wait_event(Pred want, XEvent& out, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // XPending comes before poll because events Xlib has already read no longer show on the
      // socket. It also flushes buffered requests, such as convert's.
      while (XPending(dpy)) {
        XNextEvent(dpy, &out);
        if (want(out)) return true;
        handle(out);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  std::optional<std::string> convert(Atom target, Time time) {
    // Clears what an earlier conversion left, so old data cannot pass for the new answer.
    XDeleteProperty(dpy, win, prop);
    XConvertSelection(dpy, clipboard, target, prop, win, time);
    XEvent ev;
    if (!wait_event([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win; }, ev,
                    3000))
      return std::nullopt;
    // No property in the notification means that the conversion was refused.
    if (ev.xselection.property == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1 << 24 allows 64 MiB. True deletes the property once it
    // has been read to the end.
    XGetWindowProperty(dpy, win, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after, &data);
    std::string out;
    if (data) {
      out.assign(reinterpret_cast<char*>(data), count * (format == 32 ? sizeof(long) : format / 8));
      XFree(data);
    }
    return out;
  }

  void on_key(XKeyEvent& key) {
    char buf[32];
    KeySym sym = NoSymbol;
    XLookupString(&key, buf, sizeof buf, &sym, nullptr);
    bool ctrl = key.state & ControlMask, shift = key.state & ShiftMask, super = key.state & Mod4Mask;
    bool paste = (ctrl && (sym == XK_v || sym == XK_V)) || (shift && sym == XK_Insert);
    if (paste) {
      bool read;
      {
        // The lock must end before convert and append below: append takes mu again, and std::mutex
        // is not recursive. The paste is thus counted before its text arrives, so a test that
        // needs the text should use wait_for.
        std::lock_guard lock(mu);
        ++pastes;
        read = read_on_paste;
        cv.notify_all();
      }
      if (read)
        if (auto t = convert(utf8, key.time)) append(*t);
      return;
    }
    if (sym == XK_Return || sym == XK_KP_Enter) {
      append(ctrl ? "<Ctrl+Return>" : super ? "<Super+Return>" : "<Return>");
      return;
    }
    // Other shortcuts type no text. Shift needs no case here, as the keysym already reflects it.
    if (ctrl || super) return;
    append(utf8_of(sym));
  }

  // Answers another client's request for the clipboard. The reply starts out as a refusal
  // (property None) and names a property only after data was stored there. It is sent in either
  // case, so the requestor is not left waiting.
  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Older clients may leave the property out; by the ICCCM convention the target's name then
    // serves as the property.
    Atom property = req.property == None ? req.target : req.property;
    if (owner) {
      if (req.target == targets) {
        std::vector<Atom> list = {targets};
        for (auto& f : owned) list.push_back(XInternAtom(dpy, f.first.c_str(), False));
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else {
        for (auto& f : owned)
          if (XInternAtom(dpy, f.first.c_str(), False) == req.target) {
            XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(f.second.data()), static_cast<int>(f.second.size()));
            reply.property = property;
          }
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case KeyPress:
        on_key(ev.xkey);
        break;
      case MappingNotify:
        // Without the refresh, XLookupString would go on using the old keyboard map.
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        owner = false;
        break;
      default:
        break;
    }
  }

  void run() {
    while (!stop) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mu);
        // Tasks run from a local batch with mu released, so they can take it themselves and other
        // threads can keep posting.
        batch.swap(tasks);
      }
      for (auto& t : batch) t();
      // The stop flag is set by a task in the batch just run; without this check the thread would
      // go into a poll that has no timeout.
      if (stop) break;
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        // Resets the eventfd's counter; otherwise poll would return at once from then on.
        uint64_t n;
        (void)!read(wake, &n, sizeof n);
      }
    }
  }
};

std::unique_ptr<ReceiverWindow> ReceiverWindow::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = platform::x11::open_display(display);
  if (!impl->dpy) return nullptr;
  Display* d = impl->dpy;
  impl->win = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0xFFFFFF);
  XSelectInput(d, impl->win, KeyPressMask | StructureNotifyMask | PropertyChangeMask | FocusChangeMask);
  impl->clipboard = XInternAtom(d, "CLIPBOARD", False);
  impl->utf8 = XInternAtom(d, "UTF8_STRING", False);
  impl->prop = XInternAtom(d, "RECEIVER_PASTE", False);
  impl->targets = XInternAtom(d, "TARGETS", False);
  XMapRaised(d, impl->win);
  XEvent ev;
  // Focusing a window that is not yet viewable is a BadMatch error, so the map must have happened
  // first. StructureNotifyMask was selected before mapping so that this event arrives.
  do XNextEvent(d, &ev);
  while (ev.type != MapNotify);
  XSetInputFocus(d, impl->win, RevertToParent, CurrentTime);
  XSync(d, False);
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ReceiverWindow>(new ReceiverWindow(std::move(impl)));
}

ReceiverWindow::ReceiverWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReceiverWindow::~ReceiverWindow() {
  // Setting the flag through a task also wakes the thread from poll. The join must precede the
  // cleanup below, as the thread uses both the connection and the eventfd.
  impl_->post([this] { impl_->stop = true; });
  impl_->thread.join();
  XDestroyWindow(impl_->dpy, impl_->win);
  XCloseDisplay(impl_->dpy);
  close(impl_->wake);
}

unsigned long ReceiverWindow::window_id() const { return impl_->win; }

std::string ReceiverWindow::text() const {
  std::lock_guard lock(impl_->mu);
  return impl_->text;
}

int ReceiverWindow::paste_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pastes;
}

// n is the total since the window opened, not the number of further pastes.
bool ReceiverWindow::wait_for_pastes(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->pastes >= n; });
}

void ReceiverWindow::set_read_on_paste(bool read) {
  std::lock_guard lock(impl_->mu);
  impl_->read_on_paste = read;
}

bool ReceiverWindow::wait_for(const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // done runs with mu held, so it must not call text() or other methods that lock it.
  return impl_->cv.wait_for(lock, timeout, [&] { return done(impl_->text); });
}

std::optional<std::string> ReceiverWindow::clipboard_text() {
  return clipboard_format("UTF8_STRING");
}

std::optional<std::string> ReceiverWindow::clipboard_format(const std::string& format) {
  return impl_->call<std::optional<std::string>>([&]() -> std::optional<std::string> {
    if (XGetSelectionOwner(impl_->dpy, impl_->clipboard) == None) return std::nullopt;
    // When this window is the owner, the stored bytes are returned directly, without a conversion
    // through the server.
    if (impl_->owner) {
      for (auto& f : impl_->owned)
        if (f.first == format) return f.second;
      return std::nullopt;
    }
    return impl_->convert(XInternAtom(impl_->dpy, format.c_str(), False), CurrentTime);
  });
}

void ReceiverWindow::copy(std::vector<std::pair<std::string, std::string>> formats) {
  // Waiting for the task means that the clipboard is already taken over when copy returns. The
  // bool is a placeholder, because call passes fn's result to set_value and so needs one.
  impl_->call<bool>([&] {
    impl_->owned = std::move(formats);
    XSetSelectionOwner(impl_->dpy, impl_->clipboard, impl_->win, CurrentTime);
    // Asks the server who owns the clipboard instead of assuming success, since serve refuses
    // requests while owner is false.
    impl_->owner = XGetSelectionOwner(impl_->dpy, impl_->clipboard) == impl_->win;
    XSync(impl_->dpy, False);
    return true;
  });
}

}  // namespace velto::x11_testing
