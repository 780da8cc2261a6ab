#include "edge_dock/edge_dock.h"

#include <gtest/gtest.h>

#include "windows/testing/window_rig.h"

namespace velto::edge_dock {
namespace {

using namespace std::chrono_literals;
using windows::testing::WindowRig;

struct Fired {
  std::vector<Clock::TimePoint> at;
};

TEST(EdgeDock, AStreamOfMovesFiresOnceAfterItComesToRest) {
  WindowRig r;
  Fired fired;
  windows::DockWatch watch;
  auto action = [&] { fired.at.push_back(r.app.clock().now()); };
  Clock::TimePoint last_move;
  // A drag: a move every 16 ms for 2 s.
  for (int i = 0; i < 125; ++i) {
    last_move = r.app.clock().now();
    note_dock_move(r.app, watch, action);
    r.advance(16ms);
  }
  r.advance(1s);
  ASSERT_EQ(fired.at.size(), 1u);
  EXPECT_GE(fired.at[0] - last_move, 300ms);
  EXPECT_LE(fired.at[0] - last_move, 420ms);
  // One watcher for the whole stream: nothing is left waiting.
  EXPECT_EQ(r.shell.pending_timers(), 0u);
}

TEST(EdgeDock, AButtonStillHeldIsADragThatPausedNotADrop) {
  WindowRig r;
  int fired = 0;
  windows::DockWatch watch;
  r.shell.button_held = true;
  note_dock_move(r.app, watch, [&] { ++fired; });
  // Still for far longer than the quiet time, with the button down all along.
  r.advance(5s);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(dock_move_pending(watch));
  // Let go: the window has long been still, so it docks at the next look.
  r.shell.button_held = false;
  r.advance(kPollInterval);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(dock_move_pending(watch));
  // A button state the shell cannot read does not hold the drop back.
  r.shell.button_held = std::nullopt;
  note_dock_move(r.app, watch, [&] { ++fired; });
  r.advance(1s);
  EXPECT_EQ(fired, 2);
}

TEST(EdgeDock, TwoDragsASecondApartFireTwice) {
  WindowRig r;
  int fired = 0;
  windows::DockWatch watch;
  for (int drag = 0; drag < 2; ++drag) {
    for (int i = 0; i < 10; ++i) {
      note_dock_move(r.app, watch, [&] { ++fired; });
      r.advance(16ms);
    }
    r.advance(1s);
    EXPECT_EQ(fired, drag + 1);
  }
}

TEST(EdgeDock, AMoveDuringTheActionStartsAnotherWatcher) {
  WindowRig r;
  int fired = 0;
  windows::DockWatch watch;
  std::function<void()> action = [&] {
    if (++fired == 1) note_dock_move(r.app, watch, action);
  };
  note_dock_move(r.app, watch, action);
  r.advance(1s);
  EXPECT_EQ(fired, 2);
}

TEST(EdgeDock, OverlayMovesCountOnlyWhileDragging) {
  WindowRig r;
  int snaps = 0;
  auto snap = [&] { ++snaps; };
  // Placed by the program: no watcher.
  on_overlay_window_event(r.app, shell::WindowEvent::Moved, snap);
  r.advance(1s);
  EXPECT_EQ(snaps, 0);
  EXPECT_EQ(r.shell.pending_timers(), 0u);
  // Pressed and dragged by the user; a resize alone does not count.
  r.app.overlay.dragging = true;
  on_overlay_window_event(r.app, shell::WindowEvent::Resized, snap);
  r.advance(1s);
  EXPECT_EQ(snaps, 0);
  on_overlay_window_event(r.app, shell::WindowEvent::Moved, snap);
  r.advance(1s);
  EXPECT_EQ(snaps, 1);
}

TEST(EdgeDock, PanelCountsResizesAndWidgetNeedsTheNotetaker) {
  WindowRig r;
  int saves = 0;
  on_panel_window_event(r.app, shell::WindowEvent::Resized, [&] { ++saves; });
  on_panel_window_event(r.app, shell::WindowEvent::Resized, [&] { ++saves; });
  r.advance(1s);
  EXPECT_EQ(saves, 1);
  // Without a notetaker the widget's moves start nothing.
  on_widget_window_event(r.app, shell::WindowEvent::Moved);
  EXPECT_EQ(r.shell.pending_timers(), 0u);
}

TEST(EdgeDock, AnEventStampedInTheFutureKeepsTheWatcherWaiting) {
  WindowRig r;
  int fired = 0;
  windows::DockWatch watch;
  note_dock_move(r.app, watch, [&] { ++fired; });
  {
    std::lock_guard lock(watch.mu);
    watch.last_event = r.app.clock().now() + 1s;
  }
  r.advance(1s);
  EXPECT_EQ(fired, 0);
  r.advance(500ms);
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace velto::edge_dock
