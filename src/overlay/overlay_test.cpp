/*
 * Runs the overlay on a WindowRig, whose shell records calls and windows, whose events can be read
 * back and whose clock moves only through advance(). Most tests start from OverlayRig, where the
 * overlay already exists and is hidden, then show, hide or drag it and step past the delays. The
 * expected numbers rest on a work area of 1440 by 875 that starts at y 25, so its bottom is at
 * 900. Creation itself already counts as one hide, which the hide counts include.
 */
#include "overlay/overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "overlay/placement.h"
#include "support/log_capture.h"
#include "windows/testing/window_rig.h"

namespace velto::overlay {
namespace {

using namespace std::chrono_literals;
using settings::OverlayPosition;
using windows::testing::WindowRig;

// The cursor is set before the overlay is created, since the place is worked out from the monitor
// under it.
struct OverlayRig : WindowRig {
  OverlayRig() {
    shell.cursor = {{100, 100}};
    create_recording_overlay(app);
  }
  bool visible() { return shell.window("recording_overlay")->visible; }
  size_t hides() {
    auto c = shell.calls();
    return size_t(std::count(c.begin(), c.end(), "hide recording_overlay"));
  }
};

TEST(RecordingOverlay, CreatedHiddenAtItsPlaceWithoutActivatingTheApplication) {
  struct Case {
    OverlayPosition edge;
    Size size;
  } cases[] = {{OverlayPosition::Bottom, {152, 32}}, {OverlayPosition::Left, {32, 152}}, {OverlayPosition::Top, {152, 32}}};
  // Each edge gets a fresh rig, because creation is meant to run once per application.
  for (const auto& c : cases) {
    WindowRig r;
    r.stored.overlay_position = c.edge;
    r.stored.overlay_offset = 0;
    ASSERT_TRUE(r.shell.set_activation_policy(shell::ActivationPolicy::Accessory).ok());
    create_recording_overlay(r.app);
    auto w = r.shell.window("recording_overlay");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.page, "src/overlay/index.html");
    EXPECT_EQ(w->spec.title, "Recording");
    EXPECT_EQ((Size{w->spec.width, w->spec.height}), c.size);
    // With offset 0 the pill starts at the margin: for Bottom that is x 4 and y 25 + 875 - 32 - 4
    // = 864.
    EXPECT_EQ((Point{w->x, w->y}), dock_place({0, 25, 1440, 875}, c.edge, 0, c.size.width, c.size.height));
    EXPECT_TRUE(w->spec.floating);
    EXPECT_FALSE(w->spec.focusable);
    EXPECT_FALSE(w->visible);
    EXPECT_TRUE(r.app.has_handler("recording_overlay"));
    const auto calls = r.shell.calls();
    auto at = std::find_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("create_window", 0) == 0; });
    ASSERT_NE(at, calls.end());
    // The neighbours of the create call show that the policy changes just before it and returns to
    // accessory just after.
    EXPECT_EQ(*(at - 1), "policy prohibited");
    EXPECT_EQ(*(at + 1), "policy accessory");
  }
}

TEST(RecordingOverlay, NoMonitorMeansNoOverlayAndNothingVisible) {
  WindowRig r;
  r.shell.screens.clear();
  testing_support::LogCapture log;
  create_recording_overlay(r.app);
  EXPECT_FALSE(r.shell.window("recording_overlay"));
  show_recording_overlay(r.app, "recording");
  hide_recording_overlay(r.app);
  // Levels are switched on so that emit_mic_level gets past its first check and really sends to a
  // window that does not exist; even that must log nothing.
  r.app.overlay.levels_enabled = true;
  emit_mic_level(r.app, 0.5f);
  // Longer than the 300 ms hide delay, so a hide scheduled by mistake would have run by now.
  r.advance(1s);
  EXPECT_TRUE(r.payloads("show-overlay").empty());
  EXPECT_TRUE(r.payloads("hide-overlay").empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(RecordingOverlay, AShowWithinTheHideDelayKeepsTheOverlay) {
  OverlayRig r;
  testing_support::LogCapture log;
  show_recording_overlay(r.app, "recording");
  EXPECT_TRUE(r.visible());
  hide_recording_overlay(r.app);
  // The hide saw generation 1. The second show, 200 ms before the delay ends, makes it 2, so the
  // timer finds a different number.
  r.advance(100ms);
  show_recording_overlay(r.app, "recording");
  r.advance(1s);
  EXPECT_TRUE(r.visible());
  EXPECT_EQ(r.hides(), 1u);  // the one made at creation
  auto skipped = log.messages();
  EXPECT_EQ(std::count(skipped.begin(), skipped.end(),
                       "Skipping stale overlay hide: a newer session is showing the overlay"),
            1);
  EXPECT_EQ(r.payloads("show-overlay"), (std::vector<nlohmann::json>{"recording", "recording"}));
  EXPECT_EQ(r.payloads("hide-overlay"), std::vector<nlohmann::json>{nullptr});
}

TEST(RecordingOverlay, AHideTakesEffectAfterItsDelay) {
  OverlayRig r;
  show_recording_overlay(r.app, "transcribing");
  hide_recording_overlay(r.app);
  EXPECT_EQ(r.payloads("hide-overlay").size(), 1u);
  // One millisecond short of kHideDelay the window must still be in view.
  r.advance(299ms);
  EXPECT_TRUE(r.visible());
  r.advance(1ms);
  EXPECT_FALSE(r.visible());
  // Two hides in a row both hide (a hidden window stays hidden).
  hide_recording_overlay(r.app);
  hide_recording_overlay(r.app);
  r.advance(300ms);
  // One at creation, one from the first request and one for each of the two in a row: neither of
  // those is stale, as no show came between.
  EXPECT_EQ(r.hides(), 4u);
}

// A dictation's notice shows at the card's size after the dictation's own hide, and a hide of
// that dictation that comes after it (the paste's) leaves it; it stays for its time and goes. A
// dictation started meanwhile keeps the overlay, and its hide hides it.
TEST(RecordingOverlay, ANoticeShowsForItsTimeUnlessADictationStarts) {
  for (bool next_dictation : {false, true}) {
    SCOPED_TRACE(next_dictation ? "a dictation starts" : "alone");
    OverlayRig r;
    // The notice must show even when the user has turned the recording indicator off.
    r.stored.overlay_style = settings::OverlayStyle::None;
    show_recording_overlay(r.app, "recording");
    // This hide is pending when the notice shows, and the generation stops it; the one after the
    // notice is stopped by the notice flag instead.
    hide_recording_overlay(r.app);
    show_overlay_notice(r.app, "no_speech", "");
    hide_recording_overlay(r.app);
    r.advance(1s);
    EXPECT_TRUE(r.visible());
    auto w = r.shell.window("recording_overlay");
    EXPECT_EQ((Size{w->spec.width, w->spec.height}), (Size{344, 112}));
    EXPECT_EQ(r.payloads("dictation-notice"),
              (std::vector<nlohmann::json>{{{"kind", "no_speech"}, {"reason", nullptr}}}));
    // Only the first hide sent its event; the second returned before sending one.
    EXPECT_EQ(r.payloads("hide-overlay").size(), 1u);
    if (next_dictation) show_recording_overlay(r.app, "recording");
    // With the second already gone this passes the notice's six seconds, so its timer has run in
    // both rounds.
    r.advance(kNoticeShown);
    EXPECT_EQ(r.visible(), next_dictation);
    // Alone, the notice's timer sends the second event. After a new dictation the timer finds
    // another generation and sends nothing.
    EXPECT_EQ(r.payloads("hide-overlay").size(), next_dictation ? 1u : 2u);
    if (!next_dictation) continue;
    hide_recording_overlay(r.app);
    r.advance(1s);
    EXPECT_FALSE(r.visible());
  }
}

// The dictation card sits at the same bottom centre: a notice shown while the card is up, or a
// card that comes up under a notice, puts the notice above where the card stands; a card beside
// it moves nothing, and the next dictation's overlay is back at its own place.
TEST(RecordingOverlay, ANoticeStaysClearOfTheDictationCard) {
  OverlayRig r;
  r.stored.overlay_position = OverlayPosition::Bottom;
  show_overlay_notice(r.app, "no_speech", "");
  auto w = r.shell.window("recording_overlay");
  const double x = w->x, y = w->y;
  // At the bottom edge the notice ends at 900 - 4 = 896, well below the card's top at 732.
  ASSERT_GT(y + 112, 900 - 168) << "the notice's own place is within the card's reach";
  // The notice is 344 wide, so a card that starts 400 to the right of its left side shares no
  // columns with it.
  keep_notice_clear_of(r.app, {x + 400, 900 - 168, 360, 168});
  EXPECT_EQ(r.shell.window("recording_overlay")->y, y) << "a card beside it";
  keep_notice_clear_of(r.app, {(1440 - 360) / 2.0, 900 - 168, 360, 168});
  w = r.shell.window("recording_overlay");
  EXPECT_EQ(w->x, x);
  // The notice now stands at y 612: 612 + 112 + 8 is the card's top, 732.
  EXPECT_EQ(w->y + 112 + 8, 900 - 168);
  show_recording_overlay(r.app, "recording");
  // The recording show cleared the notice flag, so this call returns before it compares any
  // places.
  keep_notice_clear_of(r.app, {(1440 - 360) / 2.0, 900 - 168, 360, 168});
  EXPECT_GT(r.shell.window("recording_overlay")->y, 900 - 168) << "a recording's overlay stays at its place";
}

TEST(RecordingOverlay, SizesFollowTheModeAndTheEdge) {
  // "Streaming" with a capital is there on purpose: the mode is compared exactly, so it gets the
  // pill's size, not the card's.
  struct Step {
    OverlayPosition edge;
    const char* mode;
    Size size;
  } steps[] = {
      {OverlayPosition::Bottom, "streaming", {344, 112}}, {OverlayPosition::Left, "streaming", {344, 112}},
      {OverlayPosition::Left, "transcribing", {32, 152}}, {OverlayPosition::Top, "Streaming", {152, 32}},
      {OverlayPosition::Right, "processing", {32, 152}},
  };
  // One rig serves all steps, so each show must also undo the size and the streaming flag left by
  // the one before.
  OverlayRig r;
  for (const auto& s : steps) {
    r.stored.overlay_position = s.edge;
    show_recording_overlay(r.app, s.mode);
    auto w = r.shell.window("recording_overlay");
    EXPECT_EQ((Size{w->spec.width, w->spec.height}), s.size) << s.mode;
    EXPECT_EQ(r.app.overlay.streaming.load(), std::string(s.mode) == "streaming") << s.mode;
    EXPECT_EQ(r.payloads("show-overlay").back(), s.mode);
  }
  // Each of the five shows raised the counter once; creation does not touch it.
  EXPECT_EQ(r.app.overlay.generation.load(), 5u);
}

TEST(RecordingOverlay, AShowCancelsAPendingDrag) {
  OverlayRig r;
  overlay_drag_start(r.app);
  EXPECT_TRUE(r.app.overlay.dragging);
  show_recording_overlay(r.app, "recording");
  EXPECT_FALSE(r.app.overlay.dragging);
  // The drag snap that was on its way does nothing.
  r.app.on_window_event("recording_overlay", shell::WindowEvent::Moved);
  r.advance(1s);
  // The show cleared the dragging flag, so the moved event has no drag to finish and no new place
  // is saved.
  EXPECT_EQ(r.settings_writes, 0);
}

TEST(RecordingOverlay, ADraggedPillSnapsOnceItComesToRest) {
  OverlayRig r;
  show_recording_overlay(r.app, "recording");
  overlay_drag_start(r.app);
  // The last step puts the window at x 600 - 19 * 25 = 125 and y 400, which leaves its centre
  // nearest to the left edge.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(r.shell.set_position("recording_overlay", 600 - i * 25, 400).ok());
    r.app.on_window_event("recording_overlay", shell::WindowEvent::Moved);
    r.advance(16ms);
  }
  r.advance(1s);
  // Twenty moved events must end in a single write, not one per move.
  EXPECT_EQ(r.settings_writes, 1);
  EXPECT_EQ(r.stored.overlay_position, OverlayPosition::Left);
  EXPECT_EQ(r.payloads("overlay-placement"), std::vector<nlohmann::json>{"left"});
}

TEST(RecordingOverlay, LevelsAreThrottledAndFollowTheStyle) {
  OverlayRig r;
  // Levels every 10 ms for 200 ms while disabled, then while enabled.
  for (int i = 0; i < 20; ++i) {
    emit_mic_level(r.app, 0.25f);
    r.advance(10ms);
  }
  EXPECT_TRUE(r.payloads("mic-level").empty());
  set_overlay_levels_enabled(r.app, true);
  std::vector<int64_t> sent_at;
  // A send is noticed by the payload count growing across the call, and its time is noted before
  // the clock moves on.
  for (int i = 0; i < 20; ++i) {
    const size_t before = r.payloads("mic-level").size();
    emit_mic_level(r.app, 0.25f);
    if (r.payloads("mic-level").size() > before) sent_at.push_back(r.app.clock().unix_millis());
    r.advance(10ms);
  }
  // Calls come every 10 ms and 30 ms is still within the limit of 32, so sends fall at 0, 40, 80,
  // 120 and 160 ms.
  ASSERT_EQ(sent_at.size(), 5u);
  for (size_t i = 1; i < sent_at.size(); ++i) EXPECT_EQ(sent_at[i] - sent_at[i - 1], 40);
  for (const auto& e : r.events.events())
    if (e.name == "mic-level") {
      EXPECT_EQ(e.target, "recording_overlay");
    }
  // A level that is not a number is sent as null.
  r.advance(40ms);
  // The clock was moved on first, so the throttle cannot swallow this level.
  emit_mic_level(r.app, std::nanf(""));
  EXPECT_EQ(r.payloads("mic-level").back(), nullptr);
  // 0.25 is exact in binary, so the float compares equal to the double after the conversion.
  EXPECT_EQ(r.payloads("mic-level").front(), 0.25);
}

TEST(RecordingOverlay, LevelsWaitWhenTheWallClockGoesBack) {
  OverlayRig r;
  set_overlay_levels_enabled(r.app, true);
  emit_mic_level(r.app, 0.1f);
  // After this the clock reads a minute before the last send, and 100 ms more does not catch up,
  // so the second level is dropped.
  r.shell.fake_clock().set_system_time(r.app.clock().system_now() - std::chrono::minutes(1));
  r.advance(100ms);
  emit_mic_level(r.app, 0.1f);
  EXPECT_EQ(r.payloads("mic-level").size(), 1u);
}

TEST(RecordingOverlay, RecordingReadyGoesToTheOverlayOnly) {
  OverlayRig r;
  emit_recording_ready(r.app);
  // Creating the overlay sends no events of its own, so this one is the first.
  ASSERT_EQ(r.events.events().size(), 1u);
  EXPECT_EQ(r.events.events()[0].name, "recording-ready");
  EXPECT_EQ(r.events.events()[0].target, "recording_overlay");
  EXPECT_EQ(r.payloads("recording-ready"), std::vector<nlohmann::json>{nullptr});
}

}  // namespace
}  // namespace velto::overlay
