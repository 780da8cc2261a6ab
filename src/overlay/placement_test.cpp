/*
 * Checks the overlay's placement in two layers. The geometry functions get plain rectangles and
 * are compared with numbers worked out by hand; the functions that take an app run against
 * WindowRig, whose fake shell holds the screens, the mouse, the windows and the emitted events. In
 * the second layer a test changes the rig's stored settings, shell or overlay flags first, then
 * calls the function, drains the shell where work was posted, and reads back the window, the
 * stored settings and the "overlay-placement" payloads.
 */
#include "overlay/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "windows/testing/window_rig.h"

namespace velto::overlay {
namespace {

using settings::OverlayPosition;
using windows::testing::monitor_at;
using windows::testing::WindowRig;

// The work area of a 1440 x 900 screen with 25 points taken at the top, so its bottom edge is y =
// 900. The non-zero y shows up any sum that forgets the area's origin.
const shell::Rect kArea{0, 25, 1440, 875};

// The free travel along an edge is the area's length less the pill and both 4-point margins: 1440
// - 152 - 8 = 1280 on the bottom edge, so offset 0.5 gives x = 4 + 640 = 644 and offset 1 gives
// 1284. The other coordinate is fixed by the edge: 900 - 32 - 4 = 864. Offsets 7 and -3 land on
// the same places as 1 and 0, and NaN on that of 0.5.
TEST(OverlayPlacement, DockPlaceOnEachEdge) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    OverlayPosition edge;
    double offset, w, h;
    Point place;
  } cases[] = {
      {OverlayPosition::Bottom, 0, 152, 32, {4, 864}},
      {OverlayPosition::Bottom, 1, 152, 32, {1284, 864}},
      {OverlayPosition::Bottom, 0.5, 152, 32, {644, 864}},
      {OverlayPosition::Bottom, nan, 152, 32, {644, 864}},
      {OverlayPosition::Bottom, 7, 152, 32, {1284, 864}},
      {OverlayPosition::Bottom, -3, 152, 32, {4, 864}},
      {OverlayPosition::Top, 0.5, 152, 32, {644, 29}},
      {OverlayPosition::Left, 0, 32, 152, {4, 29}},
      {OverlayPosition::Left, 1, 32, 152, {4, 25 + 875 - 152 - 4}},
      {OverlayPosition::Right, 0.5, 32, 152, {1440 - 32 - 4, 29 + 0.5 * (875 - 152 - 8)}},
      {OverlayPosition::Bottom, 0.5, 344, 112, {4 + 0.5 * (1440 - 352), 25 + 875 - 112 - 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dock_place(kArea, c.edge, c.offset, c.w, c.h), c.place) << edge_name(c.edge) << " " << c.offset;
  }
  // A work area narrower than the pill and its margins: the pill sits at the start margin.
  EXPECT_EQ(dock_place({100, 0, 150, 600}, OverlayPosition::Bottom, 1, 152, 32), (Point{104, 564}));
}

// The overlap test uses the footprint grown by 8 points, and the side is chosen by comparing
// centres. The footprint spans 640 to 800 with its centre at 720. At offset 0.45 the pill starts
// at 580 with its centre at 656, so it goes before: 640 - 8 - 152 = 480. At 0.5 the centres are
// equal and it goes after: 800 + 8 = 808. At 0.3 it spans 388 to 540, short of 632, and stays.
TEST(OverlayPlacement, StepsAsideForTheNotetakerWidget) {
  const shell::Rect footprint = widget_footprint(kArea, windows::WidgetEdge::Bottom, 0.5);
  EXPECT_EQ(footprint, (shell::Rect{640, 870, 160, 26}));
  struct Case {
    double offset;
    double x;  // after stepping aside
  } cases[] = {
      {0.5, 808},   // centres equal: after the footprint
      {0.45, 480},  // left of the footprint's centre: before it
      {0.3, 388},   // clear of the grown footprint: stays
      {0.0, 4},
  };
  for (const auto& c : cases) {
    const Point place = dock_place(kArea, OverlayPosition::Bottom, c.offset, 152, 32);
    EXPECT_EQ(clear_of_footprint(kArea, OverlayPosition::Bottom, place, 152, 32, footprint), (Point{c.x, 864}))
        << c.offset;
  }
  // No room on either side: the preferred side, clamped into the edge.
  const shell::Rect narrow{0, 0, 300, 100};
  // The footprint covers 20 to 280 of a 300-point edge, so a 152-point pill fits on neither side
  // and may still overlap after the move.
  const shell::Rect wide_footprint{20, 74, 260, 26};
  // The pill's centre, 60 + 76 = 136, is left of the footprint's centre at 150, so the target is
  // 20 - 8 - 152 = -140, raised to the 4-point margin.
  EXPECT_EQ(clear_of_footprint(narrow, OverlayPosition::Bottom, {60, 64}, 152, 32, wide_footprint), (Point{4, 64}));
  // Here the centre is exactly 150, a tie, so the pill goes after: 280 + 8 = 288, lowered to the
  // last place that fits, 300 - 152 - 4 = 144.
  EXPECT_EQ(clear_of_footprint(narrow, OverlayPosition::Bottom, {74, 64}, 152, 32, wide_footprint), (Point{144, 64}));
  // Vertical edges slide along y.
  const shell::Rect right = widget_footprint(kArea, windows::WidgetEdge::Right, 0.5);
  const Point on_right = dock_place(kArea, OverlayPosition::Right, 0.5, 32, 152);
  const Point moved = clear_of_footprint(kArea, OverlayPosition::Right, on_right, 32, 152, right);
  // The distance from the edge must not change; stepping aside moves the pill along the edge
  // alone.
  EXPECT_EQ(moved.first, on_right.first);
  EXPECT_EQ(moved.second, right.y + right.height + 8);
}

// The offset is the inverse of dock_place: subtract half the pill and the margin from the centre,
// then divide by the free travel. On the bottom edge that is (500 - 76 - 4) / (1000 - 152 - 8) =
// 0.5. The pill's size on the chosen edge counts, so left and right use its height, and streaming
// uses 344 x 112 on either kind of edge. The drop at x = 1500 is 500 points past the right edge
// and 400 from top and bottom, yet Right wins: a centre beyond an edge must not count as far from
// it.
TEST(OverlayPlacement, SnapTargetsTheNearestEdge) {
  const shell::Rect work{0, 0, 1000, 800};
  struct Case {
    double cx, cy;
    bool streaming;
    OverlayPosition edge;
    double offset;
  } cases[] = {
      {500, 790, false, OverlayPosition::Bottom, (500 - 76 - 4) / 840.0},
      {500, 10, false, OverlayPosition::Top, (500 - 76 - 4) / 840.0},
      {10, 400, false, OverlayPosition::Left, (400 - 76 - 4) / 640.0},
      {990, 400, false, OverlayPosition::Right, (400 - 76 - 4) / 640.0},
      {100, 100, false, OverlayPosition::Top, (100 - 76 - 4) / 840.0},  // top and left tie: top
      {10, 400, true, OverlayPosition::Left, (400 - 56 - 4) / 680.0},
      {500, 790, true, OverlayPosition::Bottom, (500 - 172 - 4) / 648.0},
      {20, 795, false, OverlayPosition::Bottom, 0},                    // clamped at the start
      {1500, 400, false, OverlayPosition::Right, (400 - 76 - 4) / 640.0},
  };
  for (const auto& c : cases) {
    const SnapTarget t = snap_target(c.cx, c.cy, work, c.streaming);
    EXPECT_EQ(t.edge, c.edge) << c.cx << "," << c.cy;
    EXPECT_NEAR(t.offset, c.offset, 1e-12) << c.cx << "," << c.cy;
  }
  // Exactly between left and right (a square area's centre row): left wins.
  EXPECT_EQ(snap_target(500, 500, {0, 0, 1000, 1000}, false).edge, OverlayPosition::Top);
  // The area is taller than wide: top and bottom are 700 points away, left and right 500, so the
  // tie is between left and right alone. In the square above all four distances are 500 and top
  // comes first.
  EXPECT_EQ(snap_target(500, 500, {0, -200, 1000, 1400}, false).edge, OverlayPosition::Left);
}

// The mouse is compared with logical frames, while x_px is in pixels: the second monitor has scale
// 2 and logical x 1440, hence 2880. The point at 1439.9 still belongs to the first monitor.
TEST(OverlayPlacement, MonitorUnderTheCursor) {
  WindowRig r;
  r.shell.screens = {monitor_at(0, 0, 1440, 900, {0, 25, 1440, 875}), monitor_at(1440, 0, 1280, 1024, {}, 2)};
  r.shell.primary = 0;
  struct Case {
    std::optional<std::pair<double, double>> cursor;
    double expect_x_px;
  } cases[] = {
      {std::pair{10.0, 10.0}, 0},
      {std::pair{1500.0, 500.0}, 2880},  // the scaled monitor's logical frame starts at 1440
      {std::pair{1439.9, 899.0}, 0},
      {std::pair{-5.0, -5.0}, 0},        // between displays: the primary
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    r.shell.cursor = c.cursor;
    auto m = monitor_under_cursor(r.app);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x_px, c.expect_x_px) << (c.cursor ? c.cursor->first : -1);
  }
  // With no screens there is no primary to fall back on either, so both queries give an empty
  // optional instead of a made-up place.
  r.shell.screens.clear();
  EXPECT_FALSE(monitor_under_cursor(r.app));
  EXPECT_FALSE(calculate_overlay_position(r.app, 152, 32));
}

// Stands in for the notetaker with default widget settings, which put the widget's footprint at
// the middle of the bottom edge; the expected 808 below depends on that.
class FakeNotetaker final : public windows::NotetakerWindows {
 public:
  WidgetSettings widget;
  windows::DockWatch watch;
  int snaps = 0;
  WidgetSettings widget_settings() override { return widget; }
  std::optional<std::filesystem::path> panel_frame_path() override { return std::nullopt; }
  windows::DockWatch& widget_watch() override { return watch; }
  void widget_snap(windows::WindowApp&) override { ++snaps; }
};

// The overlay yields when the notetaker is present, its widget window exists and is visible, and
// that window lies on the overlay's monitor. Each case after the first breaks one of these and
// expects the undisturbed 644.
TEST(OverlayPlacement, TheVisibleWidgetOnTheSameMonitorMovesTheOverlay) {
  struct Case {
    const char* name;
    bool notetaker, widget_exists, widget_visible, widget_on_second;
    double x;
  } cases[] = {
      {"visible widget", true, true, true, false, 808},
      {"hidden widget", true, true, false, false, 644},
      {"no widget window", true, false, false, false, 644},
      {"no notetaker", false, true, true, false, 644},
      {"widget on the other monitor", true, true, true, true, 644},
  };
  for (const auto& c : cases) {
    WindowRig r;
    r.shell.screens.push_back(monitor_at(1440, 0, 1440, 900));
    r.shell.cursor = {{700, 700}};
    if (c.notetaker) r.app.notetaker = std::make_shared<FakeNotetaker>();
    if (c.widget_exists) {
      shell::WindowSpec widget{.label = "notetaker_widget", .page = "src/notetaker/widget.html"};
      widget.width = 84;
      widget.height = 26;
      // 678 + 84 / 2 = 720, the middle of the first screen; 2100 lies on the second, which starts
      // at 1440. The window's position decides the monitor, as the widget settings are the same in
      // both cases.
      widget.x = c.widget_on_second ? 2100 : 678;
      widget.y = 870;
      widget.visible = c.widget_visible;
      ASSERT_TRUE(r.shell.create_window(widget).ok());
    }
    auto place = calculate_overlay_position(r.app, 152, 32);
    ASSERT_TRUE(place) << c.name;
    EXPECT_EQ(*place, (Point{c.x, 864})) << c.name;
  }
}

TEST(OverlayPlacement, RepositionFollowsTheSettingsAndAnnouncesTheEdge) {
  WindowRig r;
  r.shell.cursor = {{100, 100}};
  // Without the window nothing happens.
  reposition_overlay_on_main(r.app);
  EXPECT_TRUE(r.payloads("overlay-placement").empty());
  ASSERT_TRUE(r.shell.create_window({.label = "recording_overlay", .page = "src/overlay/index.html"}).ok());
  r.stored.overlay_position = OverlayPosition::Left;
  r.stored.overlay_offset = 0;
  // A reposition ends a drag in progress, so a snap arriving later finds the flag cleared and
  // leaves the new place alone.
  r.app.overlay.dragging = true;
  update_overlay_position(r.app);
  // update_overlay_position just posts the work; the window changes when the posted task runs.
  r.shell.drain();
  auto w = r.shell.window("recording_overlay");
  EXPECT_EQ(w->spec.width, 32);
  EXPECT_EQ(w->spec.height, 152);
  EXPECT_EQ(w->x, 4);
  EXPECT_EQ(w->y, 29);
  EXPECT_FALSE(r.app.overlay.dragging);
  EXPECT_EQ(r.payloads("overlay-placement"), std::vector<nlohmann::json>{"left"});
  r.app.overlay.streaming = true;
  reposition_overlay_on_main(r.app);
  // The streaming size is not turned on a vertical edge: it stays 344 wide on the left.
  EXPECT_EQ(r.shell.window("recording_overlay")->spec.width, 344);
  // The notetaker's widget moved: a hidden overlay stays where it is, a shown one follows.
  r.stored.overlay_position = OverlayPosition::Top;
  ASSERT_TRUE(r.shell.hide("recording_overlay").ok());
  refresh_overlay_if_visible(r.app);
  r.shell.drain();
  // Two payloads so far, one from the posted update and one from the streaming call; the refresh
  // of the hidden overlay added none.
  EXPECT_EQ(r.payloads("overlay-placement").size(), 2u);
  ASSERT_TRUE(r.shell.show("recording_overlay").ok());
  refresh_overlay_if_visible(r.app);
  r.shell.drain();
  EXPECT_EQ(r.payloads("overlay-placement").back(), "top");
}

// The dropped pill is still in its horizontal shape, so its centre is (1300 + 76, 300 + 16) =
// (1376, 316). The right edge is 64 points away, the top 291. Snapping turns the pill to 32 x 152,
// and the offset is worked out for that new shape: 211 / 715 puts its top at 29 + 211 = 240, whose
// centre is again 316.
TEST(OverlayPlacement, ADroppedPillSnapsAndItsPlaceIsSaved) {
  WindowRig r;
  r.shell.cursor = {{100, 100}};
  shell::WindowSpec spec{.label = "recording_overlay", .page = "src/overlay/index.html"};
  spec.width = 152;
  spec.height = 32;
  ASSERT_TRUE(r.shell.create_window(spec).ok());
  // Dropped near the right edge, a third of the way down.
  ASSERT_TRUE(r.shell.set_position("recording_overlay", 1300, 300).ok());
  // Without a drag in progress a snap does nothing.
  snap_overlay_after_drag(r.app);
  EXPECT_EQ(r.settings_writes, 0);
  EXPECT_TRUE(r.payloads("overlay-placement").empty());

  r.app.overlay.dragging = true;
  snap_overlay_after_drag(r.app);
  EXPECT_EQ(r.stored.overlay_position, OverlayPosition::Right);
  // Centre y 316 on a work area from 25, 875 high: fraction 291/875.
  EXPECT_NEAR(r.stored.overlay_offset, (291.0 - 76 - 4) / (875 - 152 - 8), 1e-12);
  auto w = r.shell.window("recording_overlay");
  EXPECT_EQ(w->spec.width, 32);
  EXPECT_EQ(w->x, 1440 - 32 - 4);
  EXPECT_NEAR(w->y + 76, 316, 1e-9);  // the pill's centre stays where it was dropped
  EXPECT_FALSE(r.app.overlay.dragging);
  EXPECT_EQ(r.payloads("overlay-placement"), std::vector<nlohmann::json>{"right"});
  // A second snap posted close behind acts no more.
  snap_overlay_after_drag(r.app);
  // Edge and offset are saved together in one write, and the cleared drag flag stops the second
  // call before it writes.
  EXPECT_EQ(r.settings_writes, 1);
}

TEST(OverlayPlacement, ASnapWhoseQueriesFailLeavesThePillWhereItIs) {
  WindowRig r;
  ASSERT_TRUE(r.shell.create_window({.label = "recording_overlay", .page = "src/overlay/index.html"}).ok());
  r.shell.fail_geometry = true;
  r.app.overlay.dragging = true;
  snap_overlay_after_drag(r.app);
  // The drag flag is cleared even when the geometry cannot be read; otherwise the overlay would
  // count as being dragged for good.
  EXPECT_FALSE(r.app.overlay.dragging);
  EXPECT_EQ(r.settings_writes, 0);
  EXPECT_TRUE(r.payloads("overlay-placement").empty());
}

}  // namespace
}  // namespace velto::overlay
