// The dictation overlay and the dictation card through the built executable, on a desktop with a
// window manager (openbox) and a background of one colour, with and without a compositing
// manager. Without one, the X server cannot show what lies behind the windows' see-through parts
// and draws them black: the windows must show only what their pages draw there, the desktop
// around it. With one (a stand-in holding its selection), they keep their alpha channel, and a
// manager that starts or stops while they live switches them.
#include <gtest/gtest.h>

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

// The overlay's page has loaded and listens: the first look at the pill finds it drawn, not a
// page still on its way.
bool overlay_page_ready(VeltoChild& velto) {
  return velto.logged("window recording_overlay calls plugin:event|listen (show-overlay)", 60s);
}

class DesktopSeeThrough : public UserDesktopSuite {
 protected:
  static void SetUpTestSuite() { start_server("1024x768x24"); }
};

// A user's dictation and a dictation that heard nothing on a desktop without a compositing
// manager: the overlay's pill, the dictation card and the notice each show on the desktop with
// nothing black around them, the card's text on the card's own colour.
TEST_F(DesktopSeeThrough, WithoutACompositingManagerTheWindowsShowOnlyWhatTheirPagesDraw) {
  std::string reason;
  ASSERT_TRUE(x11_testing::paint_desktop(display(), kDesktop));
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_trained_dictation_data(data);
  auto speech =
      platform::audio::testing::make_speech_wav(root.path(), "phrase", "hello world the meeting is at nine", 48000, 1);
  ASSERT_FALSE(speech.empty());
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent");
  ASSERT_TRUE(velto.logged("Signal handlers registered", 60s) && overlay_page_ready(velto)) << velto.log();
  const fs::path shots = desktop::testing::DesktopLaunch::artifacts();

  // Recording: the pill, its window's ends cut away.
  velto.signal(SIGUSR2);
  ASSERT_TRUE(velto.logged("Microphone is receiving samples")) << velto.log();
  const auto pill = wait_until_drawn(display(), "recording_overlay", box_on_the_desktop);
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "see_through_pill.png", &reason)) << reason;
  ASSERT_TRUE(pill) << velto.log();
  EXPECT_TRUE(box_on_the_desktop(*pill)) << "the pill's window: " << pill->describe();
  auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  velto.signal(SIGUSR2);

  // The card: without an accessibility bus the text is shown there too.
  const auto card = wait_until_drawn(display(), "dictation_card", [](const Drawn& d) {
    // Beside the text, in the card's padding, the card's colour.
    const Rgb& padding = d.at(4, d.window.height / 2);
    return box_on_the_desktop(d) && padding != kDesktop;
  });
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "see_through_card.png", &reason)) << reason;
  ASSERT_TRUE(card) << velto.log();
  EXPECT_TRUE(box_on_the_desktop(*card)) << "the card's window: " << card->describe();
  EXPECT_NE(card->at(4, card->window.height / 2), kDesktop) << card->describe();
  EXPECT_TRUE(velto.logged("Dictation card (", 5s)) << velto.log();

  // A dictation of silence: the notice, with no black slab above it.
  velto.signal(SIGUSR2);
  ASSERT_TRUE(eventually([&] { return occurrences(velto.log(), "Microphone is receiving samples") >= 2; }, 30s))
      << velto.log();
  velto.signal(SIGUSR2);
  ASSERT_TRUE(velto.logged("Dictation notice: ", 60s)) << velto.log();
  const auto notice = wait_until_drawn(display(), "recording_overlay", [](const Drawn& d) {
    // The notice sits at the bottom of its window, as tall as its text: above it, the desktop.
    return cut_to_its_box(d) && d.at(d.window.width / 2, 4) == kDesktop &&
           d.at(d.window.width / 2, d.window.height - 6) != kDesktop;
  });
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "see_through_notice.png", &reason)) << reason;
  ASSERT_TRUE(notice) << velto.log();
  EXPECT_EQ(notice->count(kBlack), 0u) << "the notice's window: " << notice->describe();
  EXPECT_EQ(notice->at(notice->window.width / 2, 4), kDesktop) << notice->describe();
  EXPECT_NE(velto.log().find("No compositing manager runs: see-through windows are cut to what their pages draw"),
            std::string::npos);
  velto.stop();
}

// With a compositing manager the overlay keeps its alpha channel and is not cut; when the manager
// stops the overlay is cut to its pill, and when one starts again it has its alpha channel back,
// all while it shows.
TEST_F(DesktopSeeThrough, ACompositingManagerThatStartsOrStopsSwitchesTheWindows) {
  std::string reason;
  auto manager = x11_testing::CompositingManagerStandIn::start(display(), &reason);
  ASSERT_TRUE(manager) << reason;
  ASSERT_TRUE(x11_testing::paint_desktop(display(), kDesktop));
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data);
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent");
  ASSERT_TRUE(velto.logged("Signal handlers registered", 60s) && overlay_page_ready(velto)) << velto.log();
  const fs::path shots = desktop::testing::DesktopLaunch::artifacts();

  const auto look = [&] {
    std::optional<x11_testing::WindowLook> out;
    if (auto w = x11_testing::find_window_by_role(display(), "recording_overlay"); w && w->viewable)
      out = x11_testing::window_look(display(), w->id);
    return out;
  };
  const auto looks = [&](int depth, bool shaped) {
    return eventually(
        [&] {
          auto l = look();
          return l && l->depth == depth && l->shaped == shaped;
        },
        30s, 50ms);
  };
  velto.signal(SIGUSR2);
  ASSERT_TRUE(velto.logged("Microphone is receiving samples")) << velto.log();
  // Blended by the manager: an alpha channel, nothing cut.
  EXPECT_TRUE(looks(32, false)) << velto.log();
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "see_through_with_a_compositing_manager.png", &reason))
      << reason;
  EXPECT_EQ(velto.log().find("No compositing manager runs"), std::string::npos);

  // The manager stops: cut to the pill, the desktop around it.
  manager.reset();
  EXPECT_TRUE(velto.logged("No compositing manager runs: see-through windows are cut to what their pages draw"))
      << velto.log();
  EXPECT_TRUE(looks(24, true)) << velto.log();
  const auto pill = wait_until_drawn(display(), "recording_overlay", box_on_the_desktop);
  ASSERT_TRUE(pill) << velto.log();
  EXPECT_TRUE(box_on_the_desktop(*pill)) << pill->describe();

  // One starts again: blended again.
  manager = x11_testing::CompositingManagerStandIn::start(display(), &reason);
  ASSERT_TRUE(manager) << reason;
  EXPECT_TRUE(velto.logged("A compositing manager runs: see-through windows blend with what lies behind them"))
      << velto.log();
  EXPECT_TRUE(looks(32, false)) << velto.log();
  velto.signal(SIGUSR2);
  velto.stop();
}

}  // namespace
}  // namespace velto
