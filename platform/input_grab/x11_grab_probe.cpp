// Another client's keyboard grab, seen from the X display without disturbing anyone.
//
// The X protocol has no query for grabs. What it does have: when a client activates a keyboard
// grab, the server moves the focus to the grab window as far as focus events go, so the focused
// window receives FocusOut with mode NotifyGrab, and FocusIn with mode NotifyUngrab when the
// grab ends. The probe listens for focus changes on whichever window has the input focus (any
// client may select them on any window) and takes a NotifyGrab FocusOut whose detail says the
// grab window is not an ancestor of the focused window as another program's grab. Grabs on an
// ancestor, which is the root window in practice, are passive key grabs becoming active while a
// hotkey is held (the window manager's, our own shortcuts'); they last as long as a key press
// and are not counted.
//
// A FocusIn that ends the grab can be missed when the focus moved during the grab. So while a
// grab is believed active, each reading confirms it by trying to grab the keyboard ourselves:
// refused (AlreadyGrabbed, GrabFrozen) means still held, with no effect on anyone; granted means
// the grab is over, and ours is let go at once. That grab freezes the keyboard (synchronous
// mode) so a key pressed meanwhile is queued and reaches its window as usual after the release;
// the only trace is one focus-out/in pair on the focused window, once, at the end of a grab
// whose end was missed.

// The project's headers come first: Xlib defines macros (Status, Bool) that clash with them.
#include "platform/input_grab/grab_probe.h"
#include "platform/x11/x_display.h"

#include <X11/Xlib.h>

#include <mutex>

namespace velto::platform::input_grab {
namespace {

class X11GrabProbe final : public KeyboardGrabProbe {
 public:
  explicit X11GrabProbe(Display* dpy) : dpy_(dpy) {}
  ~X11GrabProbe() override { XCloseDisplay(dpy_); }
  X11GrabProbe(const X11GrabProbe&) = delete;
  X11GrabProbe& operator=(const X11GrabProbe&) = delete;

  bool keyboard_grabbed() override {
    std::lock_guard lock(mu_);
    drain();
    watch_focus();
    if (grabbed_) confirm();
    return grabbed_;
  }

  std::optional<GrabHolder> holder() override { return std::nullopt; }

  uint64_t focus_moves() override {
    std::lock_guard lock(mu_);
    return focus_moves_;
  }

  uint64_t grabs_begun() override {
    std::lock_guard lock(mu_);
    return grabs_begun_;
  }

 private:
  // Applies the queued focus events in order. Our own confirming grab leaves a NotifyGrab and a
  // NotifyUngrab pair, which cancel out and begin no grab of another program (`ours`).
  void drain(bool ours = false) {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != FocusIn && ev.type != FocusOut) continue;
      const XFocusChangeEvent& f = ev.xfocus;
      if (f.type == FocusOut && f.mode == NotifyGrab &&
          (f.detail == NotifyNonlinear || f.detail == NotifyNonlinearVirtual || f.detail == NotifyInferior)) {
        if (!grabbed_ && !ours) ++grabs_begun_;
        grabbed_ = true;
      } else if (f.type == FocusIn && f.mode == NotifyUngrab) {
        grabbed_ = false;
      }
    }
  }

  // Selects focus changes on the window that has the input focus now. Windows watched before
  // keep their selection (it ends with them); they only hear of focus they get back.
  void watch_focus() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    if (focus != last_focus_) {
      last_focus_ = focus;
      ++focus_moves_;
    }
    // With the focus on the root window, a grab there would look like any other program's.
    if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(dpy_) || focus == watched_) return;
    XSelectInput(dpy_, focus, FocusChangeMask);
    XSync(dpy_, False);
    watched_ = focus;
  }

  void confirm() {
    const Window target = watched_ != None ? watched_ : DefaultRootWindow(dpy_);
    const int status = XGrabKeyboard(dpy_, target, True, GrabModeAsync, GrabModeSync, CurrentTime);
    if (status != GrabSuccess) {
      // AlreadyGrabbed or GrabFrozen: still held. GrabNotViewable: cannot tell; keep the belief
      // until the focus lands on a window that can.
      return;
    }
    XUngrabKeyboard(dpy_, CurrentTime);
    XSync(dpy_, False);
    grabbed_ = false;
    drain(/*ours=*/true);
  }

  std::mutex mu_;
  Display* dpy_;           // used under mu_
  Window watched_ = None;  // guarded by mu_
  Window last_focus_ = None;  // guarded by mu_
  uint64_t focus_moves_ = 0;  // guarded by mu_
  uint64_t grabs_begun_ = 0;  // guarded by mu_
  bool grabbed_ = false;      // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<KeyboardGrabProbe>> open_x11_grab_probe(const std::string& display_name) {
  Display* dpy = x11::open_display(display_name);
  if (!dpy) return make_error("cannot open the X display '" + display_name + "'");
  return std::unique_ptr<KeyboardGrabProbe>(std::make_unique<X11GrabProbe>(dpy));
}

}  // namespace velto::platform::input_grab
