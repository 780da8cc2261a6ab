// A dictation that begins before the overlay's page has loaded (the shortcut pressed the moment
// Velto started, at login say), through the built executable on a desktop with a window manager
// and a background of one colour. The test switch VELTO_TEST_HOLD_PAGE keeps the overlay's page
// from loading until the dictation has sent its show, so the page surely loads after it: the
// pill must still show while the dictation records, and go away after it.
#include <gtest/gtest.h>

#include "lib/page_hold.h"
#include "lib/testing/desktop_dictation_support.h"
#include "lib/testing/drawn_window.h"
#include "lib/testing/user_desktop_suite.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/x11_testing/compositing.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;

class DesktopLatePage : public UserDesktopSuite {
 protected:
  static void SetUpTestSuite() { start_server("1024x768x24"); }
};

TEST_F(DesktopLatePage, ADictationStartedBeforeTheOverlayPageLoadedShowsItsPillWhileItRecords) {
  std::string reason;
  ASSERT_TRUE(x11_testing::paint_desktop(display(), kDesktop));
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_trained_dictation_data(data);
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", "hello world", 48000, 1);
  ASSERT_FALSE(speech.empty());
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent",
                       {{desktop::PageHold::kVariable, "src/overlay/index.html:show-overlay"}});
  ASSERT_TRUE(velto.logged("Signal handlers registered", 60s)) << velto.log();
  const fs::path shots = desktop::testing::DesktopLaunch::artifacts();

  // The shortcut at once: the show goes out while no page listens for it.
  velto.signal(SIGUSR2);
  ASSERT_TRUE(velto.logged("Microphone is receiving samples", 60s)) << velto.log();
  const std::string sent = "The event show-overlay was sent: the page src/overlay/index.html waits no more";
  const std::string listening = "window recording_overlay calls plugin:event|listen (show-overlay)";
  ASSERT_TRUE(velto.logged(sent)) << velto.log();
  ASSERT_TRUE(velto.logged(listening, 60s)) << velto.log();
  EXPECT_LT(velto.log().find(sent), velto.log().find(listening)) << velto.log();

  // Once the page has loaded, the dictation still recording: its pill, on the desktop.
  const auto pill = wait_until_drawn(display(), "recording_overlay", box_on_the_desktop);
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "late_page_pill.png", &reason)) << reason;
  ASSERT_TRUE(pill) << velto.log();
  EXPECT_TRUE(box_on_the_desktop(*pill)) << "the overlay while recording: " << pill->describe() << "\n" << velto.log();
  EXPECT_EQ(pill->window.width, 152) << pill->describe();
  EXPECT_EQ(pill->window.height, 32) << pill->describe();
  EXPECT_TRUE(velto.logged("window recording_overlay listens: ", 5s)) << velto.log();

  // The dictation ends: its text is handled and the pill goes away.
  auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  velto.signal(SIGUSR2);
  EXPECT_TRUE(velto.logged("Dictation card (", 60s)) << velto.log();
  EXPECT_TRUE(eventually(
      [&] {
        auto overlay = x11_testing::find_window_by_role(display(), "recording_overlay");
        return overlay && !overlay->viewable;
      },
      30s))
      << velto.log();
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "late_page_after.png", &reason)) << reason;
  velto.stop();
}

}  // namespace
}  // namespace velto
