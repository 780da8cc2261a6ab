// A small window's tooltip goes beside the window, as a table of windows on a 1600 by 1000 screen.
#include "platform/shell/tip_beside.h"

#include <gtest/gtest.h>

namespace velto::shell {
namespace {

bool overlap(const TipRect& a, const TipRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

TEST(TipBeside, TheTipGoesBesideTheWindowAndStaysOnItsMonitor) {
  const TipRect work{0, 0, 1600, 1000};
  struct Case {
    const char* name;
    TipRect owner, tip, want;
  } cases[] = {
      // The widget docked on the right edge, the tip first put under the pointer over it.
      {"a widget on the right edge", {1570, 430, 26, 140}, {1420, 496, 180, 45}, {1420, 574, 180, 45}},
      {"a widget in the right corner", {1570, 856, 26, 140}, {1420, 900, 180, 45}, {1420, 807, 180, 45}},
      {"a widget on the bottom edge", {720, 970, 160, 26}, {700, 990, 120, 45}, {700, 921, 120, 45}},
      {"a widget on the top edge", {720, 4, 160, 26}, {700, 20, 120, 45}, {700, 34, 120, 45}},
      {"a tip past the screen's edge is pulled back", {1570, 430, 26, 140}, {1500, 496, 180, 45}, {1420, 574, 180, 45}},
      // A window as tall as the screen: to its left.
      {"a window as tall as the screen", {1500, 0, 100, 1000}, {1450, 300, 180, 45}, {1316, 300, 180, 45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TipRect got = tip_beside(c.owner, c.tip, work);
    EXPECT_EQ(got, c.want) << got.x << "," << got.y;
    EXPECT_FALSE(overlap(got, c.owner));
  }
}

}  // namespace
}  // namespace velto::shell
