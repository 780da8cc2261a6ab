// Call detection over the real desktop: a private sound server with a recording client named
// like a meeting program, and a browser-like window on a private X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "notetaker/core/call_detect.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

// Last: Xlib's macros (Status, None) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velto::notetaker {
namespace {

using namespace std::chrono_literals;

// Waits (bounded, real time) until the sound server lists a recording stream named `name`.
bool wait_for_user(platform::calls::CallSignals& signals, const std::string& name) {
  // 500 rounds of 20 ms give the client about ten seconds to appear. A server that gives no answer
  // counts as "not yet" and is asked again.
  for (int i = 0; i < 500; ++i) {
    if (auto users = signals.microphone_users())
      for (const auto& u : *users)
        if (u.name == name) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(CallSignalsDesktop, ARecordingClientNamedLikeZoomRaisesThePopupAfterFiveSeconds) {
  platform::audio::testing::PrivateSoundServer server;
  // A machine without a working sound server skips the test instead of failing it.
  if (!server.running()) GTEST_SKIP() << "pulseaudio cannot run here";
  testing::NotetakerRig rig;
  auto n = rig.open();
  ASSERT_TRUE(n);
  auto signals = platform::calls::desktop_call_signals();
  // Recording the speakers' monitor is no microphone use; this very process is never listed.
  x11_testing::BackgroundProcess monitor({"/usr/bin/parec", "--client-name=zoom-monitor", "--device=velto_out.monitor"},
                                         {}, rig.dir.path() / "monitor.raw");
  // "parec" has no row in the table, so the client name given here is what makes this stream a
  // Zoom call.
  x11_testing::BackgroundProcess call({"/usr/bin/parec", "--client-name=zoom", "--device=velto_in"}, {},
                                      rig.dir.path() / "call.raw");
  const bool listed = wait_for_user(*signals, "zoom");
  if (!listed) {
    auto users = signals->microphone_users();
    // ADD_FAILURE does not leave the test, hence the return below. The message holds the start of
    // parec's output, which tells a client that could not record from one that was not listed.
    ADD_FAILURE() << "users: " << (users ? std::to_string(users->size()) : std::string("no answer")) << "; parec: "
                  << testing_support::read_file(rig.dir.path() / "call.raw").substr(0, 400);
    return;
  }
  const auto users = signals->microphone_users();
  ASSERT_TRUE(users);
  // "zoom-monitor" would not match the table anyway because of its hyphen, so the list itself is
  // checked, not just the popup.
  for (const auto& u : *users) {
    EXPECT_NE(u.name, "zoom-monitor");
    EXPECT_NE(u.pid, static_cast<int64_t>(getpid()));
  }

  CallDetector detector;
  const int64_t t0 = wall_ms(n->wall());
  detector.tick(*n, signals.get());
  // The streams are real but the detector's time is the rig's: 4,999 ms is one short of the limit
  // and 5,000 reaches it, with no waiting.
  rig.wall_ns = (t0 + 4'999) * 1'000'000;
  detector.tick(*n, signals.get());
  EXPECT_FALSE(n->popup_data());
  rig.wall_ns = (t0 + 5'000) * 1'000'000;
  detector.tick(*n, signals.get());
  auto popup = n->popup_data();
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->kind, PopupKind::Detected);
  EXPECT_EQ(popup->app, "Zoom");
}

class CallSignalsWindows : public x11_testing::X11Suite {};

TEST_F(CallSignalsWindows, AMeetTitledBrowserWindowNamesGoogleMeet) {
  const char* saved = std::getenv("DISPLAY");
  // Copied into a string because setenv may overwrite or move the memory that getenv pointed to.
  // An empty optional remembers that the variable was not set, which is put back with unsetenv
  // rather than as an empty value.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Has to come before desktop_call_signals is created, so that the private display is the one in
  // the environment by then.
  setenv("DISPLAY", display().c_str(), 1);
  Display* dpy = XOpenDisplay(display().c_str());
  ASSERT_TRUE(dpy);
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 200, 100, 0, 0, 0);
  // The instance name comes first, then the class. Xlib declares the fields without const, hence
  // the casts.
  XClassHint hint{const_cast<char*>("google-chrome"), const_cast<char*>("Google-chrome")};
  XSetClassHint(dpy, w, &hint);
  const std::string title = "Meet - abc-defg-hij";
  // Format 8 makes the last argument a count of bytes, so the title's size in UTF-8 is the right
  // length.
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XMapWindow(dpy, w);
  // Waits until the X server has processed the requests, so the name and class are in place before
  // the windows are listed.
  XSync(dpy, False);

  auto signals = platform::calls::desktop_call_signals();
  std::vector<platform::calls::DesktopWindow> windows;
  // Allows about two seconds for the window to show up in the list.
  for (int i = 0; i < 200; ++i) {
    windows = signals->windows();
    if (!windows.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  // The suite's display is private, so a second window would mean that something else leaked in.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].instance, "google-chrome");
  EXPECT_EQ(windows[0].title, title);

  // Passes the windows read from the real display on to scripted signals, since this test has no
  // sound server. The detector does not look at the process id, so any number will do.
  platform::calls::ScriptedCallSignals scripted;
  scripted.set_windows(windows);
  scripted.set_microphone_users(std::vector<platform::calls::MicUser>{{"chrome", "Google Chrome", 4242}});
  testing::NotetakerRig rig;
  auto n = rig.open();
  ASSERT_TRUE(n);
  CallDetector detector;
  const int64_t t0 = wall_ms(n->wall());
  detector.tick(*n, &scripted);
  rig.wall_ns = (t0 + 5'000) * 1'000'000;
  detector.tick(*n, &scripted);
  ASSERT_TRUE(n->popup_data());
  EXPECT_EQ(n->popup_data()->app, "Google Meet");

  XDestroyWindow(dpy, w);
  // Closed only after the windows were read, as the server removes a client's windows when its
  // connection ends.
  XCloseDisplay(dpy);
  if (before)
    setenv("DISPLAY", before->c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace
}  // namespace velto::notetaker
