// The focus sources against real parts: the active window on a private X server, and the focused
// element of a real GTK application over a private session's accessibility bus.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "focus/focus.h"
#include "platform/focus/focus_source.h"
#include "platform/focus/testing/desktop_session.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/log_capture.h"

// Xlib last: its macros clash with the project's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velto::platform::focus {
namespace {

using namespace std::chrono_literals;

// Probes once before looking at the clock, so even a zero timeout gets one try. On timeout the
// last, empty value is returned for the caller to assert on. The limit is checked only between
// probes, so a slow probe can overrun it.
template <class F>
auto poll_until(F probe, std::chrono::milliseconds timeout) -> decltype(probe()) {
  auto end = std::chrono::steady_clock::now() + timeout;
  auto value = probe();
  while (!value && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    value = probe();
  }
  return value;
}

class ActiveWindowTest : public x11_testing::X11Suite {};

// A top-level window naming its application, with an inner window that can hold the focus.
struct AppWindow {
  Window top = 0;
  Window inner = 0;
};

// Builds the pair and leaves both windows mapped. A pid of 0 or less leaves _NET_WM_PID unset,
// which is how a case gets an application without a pid.
AppWindow make_window(Display* dpy, const char* klass, long pid) {
  AppWindow w;
  w.top = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 50, 50, 0, 0, 0);
  XClassHint hint;
  // The instance half differs from the class half, so a source that returned "Alpha-instance"
  // instead of "Alpha" would fail the comparison.
  std::string name = std::string(klass) + "-instance";
  hint.res_name = name.data();
  hint.res_class = const_cast<char*>(klass);
  XSetClassHint(dpy, w.top, &hint);
  if (pid > 0) {
    Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, hence the type
    // of pid.
    XChangeProperty(dpy, w.top, net_wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  }
  w.inner = XCreateSimpleWindow(dpy, w.top, 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(dpy, w.inner);
  // The inner window becomes viewable only once its parent is mapped too, and X refuses the input
  // focus to a window that is not viewable.
  XMapWindow(dpy, w.top);
  // The source is opened by display name, not with this connection, so the requests must have been
  // processed by the server before it looks.
  XSync(dpy, False);
  return w;
}

// The cases run in order on the same two windows, each starting from the property and focus the
// one before left. The third therefore deletes the property that the second had set to Beta.
TEST_F(ActiveWindowTest, NamesTheWindowManagersActiveWindowElseTheFocusedTopLevel) {
  Display* dpy = XOpenDisplay(display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto source = open_x11_active_window(display());
  ASSERT_TRUE(source.ok()) << source.error();
  const Window root = DefaultRootWindow(dpy);
  const Atom net_active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  AppWindow alpha = make_window(dpy, "Alpha", 4100);
  AppWindow beta = make_window(dpy, "Beta", 0);
  auto set_active = [&](Window w) {
    XChangeProperty(dpy, root, net_active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
    XSync(dpy, False);
  };

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<ActiveApplication> want;
  };
  const Case cases[] = {
      {"the window manager's active window", [&] { set_active(alpha.top); }, ActiveApplication{"Alpha", 4100}},
      {"another one, without a pid", [&] { set_active(beta.top); }, ActiveApplication{"Beta", std::nullopt}},
      {"no window manager: the focus, named by its top-level",
       [&] {
         XDeleteProperty(dpy, root, net_active);
         // The inner window has no WM_CLASS or pid of its own, so the expected Alpha and 4100 can
         // only come from climbing to its parent.
         XSetInputFocus(dpy, alpha.inner, RevertToParent, CurrentTime);
         XSync(dpy, False);
       },
       ActiveApplication{"Alpha", 4100}},
      {"an active window of none (0) falls back to the focus",
       [&] {
         set_active(None);
         // The focus was left inside Alpha by the case before, so the answer Beta also shows that
         // it is read afresh.
         XSetInputFocus(dpy, beta.top, RevertToParent, CurrentTime);
         XSync(dpy, False);
       },
       ActiveApplication{"Beta", std::nullopt}},
      {"nothing active, nothing focused",
       [&] {
         XDeleteProperty(dpy, root, net_active);
         // PointerRoot is a special focus value, not a window that could name an application.
         XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
         XSync(dpy, False);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ((*source)->active_application(), c.want) << c.name;
  }
  XCloseDisplay(dpy);
}

class AccessibilityFocusTest : public x11_testing::X11Suite {
 protected:
  void SetUp() override {
    X11Suite::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be tested here before
    // going on.
    if (IsSkipped()) return;
    std::string reason;
    bus_ = focus_testing::start_session_bus(display(), &reason);
    if (!bus_) GTEST_SKIP() << "no session bus: " << reason;
    // The test process needs the private session's environment as well, since open_atspi_focus
    // finds its bus through getenv. An entry without a value is removed, so that no setting from
    // the outer session leaks in.
    for (const auto& [k, v] : bus_->client_environment()) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  std::unique_ptr<testing_support::PrivateSessionBus> bus_;
};

TEST_F(AccessibilityFocusTest, AnEntryTakesTextAndAButtonDoesNot) {
  // Capturing starts before the first query, so the check at the end of the test covers them all.
  testing_support::LogCapture log;
  auto target = focus_testing::FocusTarget::start(bus_->client_environment(), "entry");
  ASSERT_TRUE(target);
  // The target's own report comes first, which separates a failure to focus the entry from a
  // failure to find it over the bus.
  ASSERT_TRUE(target->wait_for("focused entry", 20s)) << ::testing::PrintToString(target->lines());
  auto a11y = open_atspi_focus({.limit = std::chrono::milliseconds(3000)});
  // The application joins the accessibility bus shortly after it starts.
  auto entry = poll_until([&] { return a11y->focused_element(target->pid()); }, 20s);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->role, "text");
  EXPECT_TRUE(entry->editable);
  EXPECT_EQ(velto::focus::verdict_for(entry), velto::focus::FocusVerdict::Editable);
  // Without a process to look in, every application is searched.
  EXPECT_EQ(a11y->focused_element(std::nullopt), entry);
  // Another process holds no focus.
  EXPECT_EQ(a11y->focused_element(getpid()), std::nullopt);

  target->send("focus button");
  ASSERT_TRUE(target->wait_for("focused button", 20s)) << ::testing::PrintToString(target->lines());
  auto button = poll_until(
      [&]() -> std::optional<FocusedElement> {
        auto e = a11y->focused_element(target->pid());
        // The bus may still report the entry just after the focus moves. An answer of "text" is
        // turned into nothing, so polling goes on until another role appears or time runs out.
        return e && e->role != "text" ? e : std::nullopt;
      },
      20s);
  ASSERT_TRUE(button.has_value());
  EXPECT_EQ(button->role, "push button");
  EXPECT_FALSE(button->editable);
  EXPECT_EQ(velto::focus::verdict_for(button), velto::focus::FocusVerdict::NotEditable);

  // The whole check as the guard runs it: the active window's process, then its focused element.
  velto::focus::FocusServices services;
  // Ownership moves into the services here; a11y is empty from now on.
  services.accessibility = std::shared_ptr<AccessibilityFocus>(std::move(a11y));
  auto window = open_x11_active_window(display());
  ASSERT_TRUE(window.ok());
  services.window = std::move(window.value());
  EXPECT_EQ(velto::focus::frontmost_bundle_id(services), std::optional<std::string>("Velto-focus-target"));
  EXPECT_EQ(velto::focus::focused_element_verdict(services), velto::focus::FocusVerdict::NotEditable);
  // GTK answers the one-query form: no application was walked object by object.
  EXPECT_FALSE(log.contains("walking its objects"));
}

// With the Collection query off, focused_in() goes straight to the walk. The target starts on the
// button and moves to the entry, the reverse of the test above.
TEST_F(AccessibilityFocusTest, WalkingTheObjectsFindsTheSameFocus) {
  auto target = focus_testing::FocusTarget::start(bus_->client_environment(), "button");
  ASSERT_TRUE(target);
  ASSERT_TRUE(target->wait_for("focused button", 20s)) << ::testing::PrintToString(target->lines());
  auto walker = open_atspi_focus({.limit = std::chrono::milliseconds(3000), .collection_query = false});
  auto button = poll_until([&] { return walker->focused_element(target->pid()); }, 20s);
  ASSERT_TRUE(button.has_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*button, (FocusedElement{"push button", false}));
  target->send("focus entry");
  ASSERT_TRUE(target->wait_for("focused entry", 20s));
  auto entry = poll_until(
      [&]() -> std::optional<FocusedElement> {
        // Given no pid, the walker goes through the registered applications one after another
        // until one yields a focused object.
        auto e = walker->focused_element(std::nullopt);
        return e && e->role == "text" ? e : std::nullopt;
      },
      20s);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->editable);
}

TEST(AccessibilityFocus, WithoutASessionBusTheFocusIsUnknown) {
  // This address would be used before any session bus is looked for, and so would bypass both
  // cases below.
  unsetenv("AT_SPI_BUS_ADDRESS");
  // First case: an address is given but nothing listens there, so the connect fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto a11y = open_atspi_focus({.limit = std::chrono::milliseconds(2000)});
  EXPECT_EQ(a11y->focused_element(std::nullopt), std::nullopt);
  // Second case: the runtime folder is consulted only when this variable is unset or empty. It has
  // no bus socket, so the query ends without an address to try. The same object serves both cases
  // because each query reads the environment again.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  EXPECT_EQ(a11y->focused_element(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velto::platform::focus
