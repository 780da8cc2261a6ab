// The overlay and the dictation card as real windows on a private X server with two monitors:
// both appear on the monitor under the pointer, at the places the settings give, the overlay
// hides itself after its delay, and screenshots of both are kept as test artefacts.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "dictation_card/dictation_card.h"
#include "overlay/overlay.h"
#include "platform/shell/event_emitter.h"
#include "platform/shell/shell.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/xvfb_session.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "windows/window_app.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing_support::eventually;

// Climbs two directories from the executable, so a program at `out/bin/app` gives `out/artifacts`.
fs::path artifact(const std::string& name) {
  return testing_support::velto_executable().parent_path().parent_path() / "artifacts" / name;
}

// Stand-ins for the front end's overlay and card pages.
const char* const kOverlayPage = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:transparent;overflow:hidden}
div{box-sizing:border-box;height:100%;border-radius:16px;background:#1d1b22;color:#f2eee8;font:12px sans-serif;
display:flex;align-items:center;justify-content:center}</style></head><body><div data-window-shape>recording</div><script>
requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.velto.postMessage("painted")));
</script></body></html>)";
// The message is posted from the second of two nested animation frames, by which time the first
// frame has had its turn to render.
const char* const kCardPage = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:transparent;overflow:hidden}
div{box-sizing:border-box;height:100%;padding:12px;border-radius:12px;background:#1d1b22;color:#f2eee8;
font:14px sans-serif}</style></head><body><div data-window-shape>the cat sat on the mat</div><script>
requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.velto.postMessage("painted")));
</script></body></html>)";

// Polls until the window with this role is viewable. The state is tested again at the end because,
// when polling gives up, `w` may still hold a window that exists but is not mapped.
std::optional<x11_testing::XWindowState> shown(const std::string& display, const std::string& role) {
  std::optional<x11_testing::XWindowState> w;
  eventually([&] {
    w = x11_testing::find_window_by_role(display, role);
    return w && w->viewable;
  });
  return w && w->viewable ? w : std::nullopt;
}

TEST(OverlayAndCardWindows, FollowThePointerToTheSecondMonitor) {
  std::string reason;
  auto server = x11_testing::XvfbSession::start(&reason, "1280x480x24");
  // A machine without a usable X server, or one where the monitors cannot be set, skips the test
  // with the reason.
  if (!server) GTEST_SKIP() << reason;
  const std::string display = server->display();
  // Splits the 1280 wide screen into two halves, so the right monitor covers x from 640 to 1279.
  // The expected positions below start from that 640.
  if (!x11_testing::set_monitors(display, {{0, 0, 640, 480}, {640, 0, 640, 480}}, &reason)) GTEST_SKIP() << reason;
  testing_support::TempDir home;
  // The environment must be in place before the shell opens, as GTK picks its display then. The
  // home, cache and data directories point into the temporary one to keep the user's own files out
  // of the test.
  setenv("DISPLAY", display.c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  shell::GtkShellOptions o;
  o.serve = [](const std::string& path) {
    // Any path containing "card", such as the card's `src/notetaker/card.html`, gets the card
    // page; everything else gets the overlay page.
    return shell::GtkShellOptions::Served{path.find("card") != std::string::npos ? kCardPage : kOverlayPage,
                                          "text/html"};
  };
  auto opened = shell::open_gtk_shell(std::move(o));
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::unique_ptr<shell::Shell> gtk = std::move(opened.value());
  shell::RecordingEmitter events;
  settings::AppSettings stored;
  stored.overlay_position = settings::OverlayPosition::Bottom;
  stored.overlay_offset = 0.5;
  windows::WindowApp app;
  // The app holds plain pointers to the shell and the emitter, and its callbacks refer to
  // `stored`. All three are declared earlier and so outlive it.
  app.shell = gtk.get();
  app.events = &events;
  app.settings = [&] { return stored; };
  app.update_settings = [&](const std::function<void(settings::AppSettings&)>& change) -> Status {
    change(stored);
    return {};
  };

  // Runs work on the main thread and waits for it, which is why capturing locals by reference is
  // sound. Call it from the steps thread only: waiting on the main thread would hold up the loop
  // that has to run the work.
  auto on_main = [&](std::function<void()> work) {
    std::promise<void> done;
    gtk->run_on_main([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  };
  // Written by the steps thread and read only after it is joined, so these need no lock. `painted`
  // does, because page messages add to it while the steps poll it.
  std::optional<x11_testing::XWindowState> overlay, card, overlay_after_hide;
  bool overlay_shot = false, card_shot = false;
  std::mutex mu;
  std::set<std::string> painted;
  auto wait_painted = [&](const std::string& label) {
    return eventually([&] {
      std::lock_guard lock(mu);
      return painted.count(label) != 0;
    });
  };
  std::thread steps;
  shell::ShellEvents e;
  e.page_message = [&](const std::string& label, bool, const std::string& message) {
    std::lock_guard lock(mu);
    if (message == "painted") painted.insert(label);
  };
  e.ready = [&] {
    // The steps wait and sleep, so they get their own thread; doing this inside the ready callback
    // would stall the event loop they depend on.
    steps = std::thread([&] {
      // The point (900, 200) lies on the right monitor, and it is set before either window is
      // placed.
      x11_testing::move_pointer(display, 900, 200);
      on_main([&] { overlay::create_recording_overlay(app); });
      on_main([&] { overlay::show_recording_overlay(app, "recording"); });
      overlay = shown(display, "recording_overlay");
      // A viewable window may still be blank, so the screenshot waits for the page's own message,
      // then a little longer for the pixels to reach the screen.
      wait_painted("recording_overlay");
      std::this_thread::sleep_for(200ms);
      overlay_shot = x11_testing::save_screenshot(display, artifact("overlay_second_monitor.png"), &reason);
      // Called straight from this thread, unlike the overlay calls above, so the card's hand-over
      // to the main thread is exercised as well.
      dictation_card::show_dictation_card(app, "the cat sat on the mat");
      card = shown(display, "dictation_card");
      wait_painted("dictation_card");
      std::this_thread::sleep_for(200ms);
      card_shot = x11_testing::save_screenshot(display, artifact("dictation_card_second_monitor.png"), &reason);
      overlay::hide_recording_overlay(app);
      eventually([&] {
        overlay_after_hide = x11_testing::find_window_by_role(display, "recording_overlay");
        // The window must still be found and merely be unmapped; one that had vanished would not
        // satisfy this.
        return overlay_after_hide && !overlay_after_hide->viewable;
      });
      // Ends the event loop, letting the run call below return and the checks begin.
      gtk->exit(0);
    });
  };
  gtk->run(std::move(e));
  steps.join();

  // The overlay: bottom edge of the right monitor, centred (offset 0.5), 4 points up.
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->width, 152);
  EXPECT_EQ(overlay->height, 32);
  // The 152 wide window sits in a 160 wide slot with 4 on each side: 640 + 4 + 240 = 884, which
  // puts its centre at 960, the middle of the right monitor.
  EXPECT_EQ(overlay->x, 640 + 4 + (640 - 160) / 2);
  EXPECT_EQ(overlay->y, 480 - 32 - 4);
  // The card: bottom centre of the same monitor.
  ASSERT_TRUE(card);
  EXPECT_EQ(card->width, 360);
  EXPECT_EQ(card->height, 112);
  // 640 + 140 = 780, so the card's centre is at 960 too, directly in line with the overlay's.
  EXPECT_EQ(card->x, 640 + (640 - 360) / 2);
  EXPECT_EQ(card->y, 480 - 112);
  ASSERT_TRUE(overlay_after_hide);
  EXPECT_FALSE(overlay_after_hide->viewable);
  EXPECT_TRUE(overlay_shot && card_shot) << reason;
  EXPECT_EQ(events.payloads("show-overlay"), std::vector<nlohmann::json>{"recording"});
  // Exactly one event is expected, so a showing sent twice would fail here.
  EXPECT_EQ(events.payloads("dictation-card"),
            (std::vector<nlohmann::json>{{{"text", "the cat sat on the mat"}, {"note", "not_pasted"}}}));
}

}  // namespace
}  // namespace velto
