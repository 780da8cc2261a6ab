/*
 * Checks the widget's sizes, the edge and offset chosen for a drop, and the corner a docked spot
 * leads to. The drop test sends each case through nearest_widget_edge and then
 * widget_target_position, so it also shows that the two functions undo each other. The last test
 * covers offsets and areas that no ordinary drop produces.
 */
#include "notetaker/core/widget_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto::notetaker {
namespace {

TEST(WidgetGeometry, SizesByEdgeAndState) {
  EXPECT_EQ(widget_size(WidgetPosition::Bottom, false), (WidgetSize{84, 26}));
  EXPECT_EQ(widget_size(WidgetPosition::Top, true), (WidgetSize{160, 26}));
  EXPECT_EQ(widget_size(WidgetPosition::Left, false), (WidgetSize{26, 76}));
  EXPECT_EQ(widget_size(WidgetPosition::Right, true), (WidgetSize{26, 140}));
}

// A drop (the widget's frame where the user let it go) docks on an edge; the docked widget sits
// at the returned spot.
TEST(WidgetGeometry, DropsDockOnTheNearestEdge) {
  struct Case {
    const char* name;
    double x, y, w, h;
    WidgetArea area;
    bool expanded;
    WidgetPosition position;
    double offset;
    WidgetPoint docked;
  };
  const WidgetArea screen{0, 0, 1440, 900}, small{0, 0, 1000, 600};
  // Expected offsets are written as fractions, distance slid over free length. In the bottom-right
  // corner case the centre is at x = 950, so the offset is (950 - 42 - 4) / (1000 - 84 - 8) = 904
  // / 908, and docking at 4 + 904 gives back x = 908.
  const Case cases[] = {
      {"nearer the right than any other edge", 1300, 400, 84, 26, screen, false, WidgetPosition::Right, 371.0 / 816,
       {1410, 375}},
      {"expanded on the right", 1400, 100, 26, 140, screen, true, WidgetPosition::Right, 96.0 / 752, {1410, 100}},
      {"as far from top as from bottom: top", 458, 287, 84, 26, small, false, WidgetPosition::Top, 0.5, {458, 4}},
      {"bottom-right corner, equally far from both: bottom", 908, 537, 84, 26, small, false, WidgetPosition::Bottom,
       904.0 / 908, {908, 570}},
      {"nearer the left", 5, 200, 84, 26, small, false, WidgetPosition::Left, (213.0 - 38 - 4) / 516, {4, 175}},
      {"centre at the start of the edge", 100 + 30 - 42, 50 + 2 - 13, 84, 26, {100, 50, 1000, 600}, false,
       WidgetPosition::Top, 0, {104, 54}},
      {"a usable length shorter than the widget", -2, -3, 84, 26, {0, 0, 80, 600}, false, WidgetPosition::Top, 0,
       {4, 4}},
  };
  for (const Case& c : cases) {
    const WidgetSpot spot = nearest_widget_edge(c.x, c.y, c.w, c.h, c.area, c.expanded);
    EXPECT_EQ(spot.position, c.position) << c.name;
    EXPECT_NEAR(spot.offset, c.offset, 1e-12) << c.name;
    // The docked size can differ from the dropped one: a collapsed 84 x 26 widget let go near the
    // right edge becomes 26 x 76 there, and the corner must be computed from the new size.
    const WidgetSize size = widget_size(spot.position, c.expanded);
    const WidgetPoint at = widget_target_position(spot.offset, c.area, spot.position, size.width, size.height);
    EXPECT_NEAR(at.x, c.docked.x, 1e-9) << c.name;
    EXPECT_NEAR(at.y, c.docked.y, 1e-9) << c.name;
  }
}

TEST(WidgetGeometry, StoredOffsetsOutOfRangeOrNotANumber) {
  const WidgetArea area{0, 0, 1000, 600};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Not a number counts as 0.5: 4 + 0.5 * (1000 - 84 - 8) = 458.
  EXPECT_EQ(widget_target_position(nan, area, WidgetPosition::Bottom, 84, 26), (WidgetPoint{458, 570}));
  // 1.7 is clamped to 1, the far end: 4 + (600 - 76 - 8) = 520.
  EXPECT_EQ(widget_target_position(1.7, area, WidgetPosition::Left, 26, 76), (WidgetPoint{4, 520}));
  EXPECT_EQ(widget_target_position(-1, area, WidgetPosition::Right, 26, 76), (WidgetPoint{970, 4}));
  // An empty area has no meaningful spot, so only a finite offset is required.
  EXPECT_TRUE(std::isfinite(nearest_widget_edge(0, 0, 84, 26, WidgetArea{0, 0, 0, 0}, false).offset));
}

}  // namespace
}  // namespace velto::notetaker
