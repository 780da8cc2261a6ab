// The keyboard-grab probe on a private X server, against clients that grab the keyboard the way
// screen lockers and password prompts do, and the way hotkey programs do.
#include <gtest/gtest.h>

#include "platform/input_grab/grab_probe.h"
#include "platform/x11_testing/x11_test_env.h"

// Xlib last: its macros clash with the project's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velto::platform::input_grab {
namespace {

class GrabProbeTest : public x11_testing::X11Suite {
 protected:
  void SetUp() override {
    X11Suite::SetUp();
    if (IsSkipped()) return;
    user_ = XOpenDisplay(display().c_str());
    other_ = XOpenDisplay(display().c_str());
    ASSERT_TRUE(user_ && other_);
    // The window the user types into: it has the focus and counts the focus events it gets.
    focused_ = make_window(user_);
    XSelectInput(user_, focused_, FocusChangeMask);
    XSetInputFocus(user_, focused_, RevertToParent, CurrentTime);
    XSync(user_, False);
    drain_focus_events();
    auto probe = open_x11_grab_probe(display());
    ASSERT_TRUE(probe.ok()) << probe.error();
    probe_ = std::move(probe.value());
  }
  void TearDown() override {
    probe_.reset();
    if (other_) XCloseDisplay(other_);
    if (user_) XCloseDisplay(user_);
  }
  static Window make_window(Display* dpy) {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 40, 40, 0, 0, 0);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    return w;
  }
  // The focus events the user's window got since the last call.
  int drain_focus_events() {
    XSync(user_, False);
    int n = 0;
    while (XPending(user_) > 0) {
      XEvent ev;
      XNextEvent(user_, &ev);
      if (ev.type == FocusIn || ev.type == FocusOut) ++n;
    }
    return n;
  }

  Display* user_ = nullptr;
  Display* other_ = nullptr;  // "another program"
  Window focused_ = 0;
  std::unique_ptr<KeyboardGrabProbe> probe_;
};

TEST_F(GrabProbeTest, AnotherProgramsGrabIsSeenUntilItEnds) {
  EXPECT_FALSE(probe_->keyboard_grabbed());
  Window prompt = make_window(other_);
  ASSERT_EQ(XGrabKeyboard(other_, prompt, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other_, False);
  EXPECT_TRUE(probe_->keyboard_grabbed());
  EXPECT_TRUE(probe_->keyboard_grabbed());  // confirmed while it lasts
  EXPECT_EQ(probe_->holder(), std::nullopt);
  XUngrabKeyboard(other_, CurrentTime);
  XSync(other_, False);
  EXPECT_FALSE(probe_->keyboard_grabbed());
}

TEST_F(GrabProbeTest, ReadingsLeaveTheFocusedWindowAlone) {
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(probe_->keyboard_grabbed());
  EXPECT_EQ(drain_focus_events(), 0);
  // While another program holds the keyboard, confirming it adds nothing either.
  Window prompt = make_window(other_);
  ASSERT_EQ(XGrabKeyboard(other_, prompt, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other_, False);
  EXPECT_EQ(drain_focus_events(), 1);  // the grab's own FocusOut
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(probe_->keyboard_grabbed());
  EXPECT_EQ(drain_focus_events(), 0);
  XUngrabKeyboard(other_, CurrentTime);
  XSync(other_, False);
}

TEST_F(GrabProbeTest, AHotkeyHeldOnTheRootWindowIsNotAGrabToReport) {
  EXPECT_FALSE(probe_->keyboard_grabbed());
  const KeyCode f5 = XKeysymToKeycode(other_, XK_F5);
  XGrabKey(other_, f5, AnyModifier, DefaultRootWindow(other_), True, GrabModeAsync, GrabModeAsync);
  XSync(other_, False);
  XTestFakeKeyEvent(user_, f5, True, CurrentTime);
  XSync(user_, False);
  XSync(other_, False);
  EXPECT_FALSE(probe_->keyboard_grabbed());
  XTestFakeKeyEvent(user_, f5, False, CurrentTime);
  XSync(user_, False);
  XUngrabKey(other_, f5, AnyModifier, DefaultRootWindow(other_));
  XSync(other_, False);
  EXPECT_FALSE(probe_->keyboard_grabbed());
}

TEST_F(GrabProbeTest, AnEndMissedWhileTheFocusMovedIsFoundByConfirming) {
  EXPECT_FALSE(probe_->keyboard_grabbed());
  Window prompt = make_window(other_);
  ASSERT_EQ(XGrabKeyboard(other_, prompt, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other_, False);
  EXPECT_TRUE(probe_->keyboard_grabbed());
  // The focus moves during the grab, so its end is told to a window the probe never watched.
  Window elsewhere = make_window(other_);
  XSetInputFocus(other_, elsewhere, RevertToParent, CurrentTime);
  XUngrabKeyboard(other_, CurrentTime);
  XSync(other_, False);
  EXPECT_FALSE(probe_->keyboard_grabbed());
  // Its own confirming grab is not taken for another program's.
  EXPECT_FALSE(probe_->keyboard_grabbed());
  EXPECT_EQ(probe_->grabs_begun(), 1u);
}

// A menu closes and a prompt takes the keyboard before the next reading: the readings show one
// grab going on, the count shows the second one begin.
TEST_F(GrabProbeTest, AGrabThatFollowsAnotherBetweenReadingsIsCountedAsBegun) {
  EXPECT_FALSE(probe_->keyboard_grabbed());
  EXPECT_EQ(probe_->grabs_begun(), 0u);
  Window menu = make_window(other_);
  ASSERT_EQ(XGrabKeyboard(other_, menu, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other_, False);
  EXPECT_TRUE(probe_->keyboard_grabbed());
  EXPECT_EQ(probe_->grabs_begun(), 1u);
  XUngrabKeyboard(other_, CurrentTime);
  Window prompt = make_window(other_);
  ASSERT_EQ(XGrabKeyboard(other_, prompt, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other_, False);
  EXPECT_TRUE(probe_->keyboard_grabbed());
  EXPECT_EQ(probe_->grabs_begun(), 2u);
  EXPECT_TRUE(probe_->keyboard_grabbed());
  EXPECT_EQ(probe_->grabs_begun(), 2u);  // confirmed, not begun again
  XUngrabKeyboard(other_, CurrentTime);
  XSync(other_, False);
  EXPECT_FALSE(probe_->keyboard_grabbed());
  EXPECT_EQ(probe_->grabs_begun(), 2u);
}

}  // namespace
}  // namespace velto::platform::input_grab
