// The shape of a see-through window without a compositing manager: the page's boxes read from
// its message, and the rows of pixels kept for them, rounded corners followed.
#include "platform/shell/window_shape.h"

#include <gtest/gtest.h>

namespace velto::shell {
namespace {

// Whether the pixel (x, y) is kept.
bool kept(const std::vector<ShapeRect>& rects, int x, int y) {
  for (const auto& r : rects)
    if (r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height) return true;
  return false;
}

TEST(WindowShape, TheBoxesComeFromThePagesMessage) {
  const auto boxes = parse_shape_boxes("[[21, 0, 110, 32, 16], [0.5, 1.25, 3, 4, 0]]");
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_EQ((*boxes)[0].width, 110);
  EXPECT_EQ((*boxes)[1].y, 1.25);
  EXPECT_TRUE(parse_shape_boxes("[]") && parse_shape_boxes("[]")->empty());
  for (const char* bad :
       {"", "{}", "null", "[[1, 2, 3, 4]]", "[[1, 2, 3, 4, \"5\"]]", "[1, 2, 3, 4, 5]", "[[1,2,3,4,5]] x"})
    EXPECT_FALSE(parse_shape_boxes(bad)) << bad;
}

TEST(WindowShape, SquareBoxesAreKeptWholeAtTheirRoundedPixels) {
  struct Case {
    const char* name;
    std::vector<ShapeBox> boxes;
    std::vector<ShapeRect> rects;
  } cases[] = {
      {"a square box", {{10, 20, 100, 50, 0}}, {{10, 20, 100, 50}}},
      {"between pixels", {{10.4, 20.6, 100, 50, 0}}, {{10, 21, 100, 50}}},
      {"two boxes", {{0, 0, 4, 4, 0}, {10, 10, 2, 3, 0}}, {{0, 0, 4, 4}, {10, 10, 2, 3}}},
      {"no width", {{10, 20, 0, 50, 0}}, {}},
      // Past the window's top-left corner and past what X addresses: only the part within.
      {"past the window's edges", {{-20, 10, 100'000, 40'000, 0}}, {{0, 10, kMaxShapePixel, kMaxShapePixel - 10}}},
      {"wholly outside", {{-50, -50, 40, 40, 0}, {40'000, 0, 10, 10, 0}}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_rects(c.boxes), c.rects) << c.name;
}

// The overlay's pill, 110 by 32 with round ends, in the middle of its 152 by 32 window.
TEST(WindowShape, ARoundedBoxLosesItsCornersOnly) {
  for (double radius : {16.0, 999.0}) {  // a radius past half the height rounds the ends fully
    SCOPED_TRACE(radius);
    const auto rects = shape_rects({{21, 0, 110, 32, radius}});
    for (const auto& r : rects) {
      EXPECT_GE(r.x, 21);
      EXPECT_LE(r.x + r.width, 131);
      EXPECT_GE(r.y, 0);
      EXPECT_LE(r.y + r.height, 32);
    }
    // The window's ends and the pill's corners are cut away, its middle and its ends' middles kept.
    for (auto [x, y] : {std::pair{0, 16}, {151, 16}, {21, 0}, {130, 0}, {21, 31}, {130, 31}, {24, 3}})
      EXPECT_FALSE(kept(rects, x, y)) << x << "," << y;
    for (auto [x, y] : {std::pair{76, 0}, {76, 31}, {21, 15}, {130, 16}, {37, 0}, {28, 5}})
      EXPECT_TRUE(kept(rects, x, y)) << x << "," << y;
    // Top and bottom alike.
    for (int y = 0; y < 16; ++y)
      for (int x = 21; x < 131; ++x) ASSERT_EQ(kept(rects, x, y), kept(rects, x, 31 - y)) << x << "," << y;
  }
}

TEST(WindowShape, ThePagesScriptStartsAsTheDisplayIs) {
  EXPECT_NE(window_shape_script(true).find("var opaque = true;"), std::string::npos);
  EXPECT_NE(window_shape_script(false).find("var opaque = false;"), std::string::npos);
  for (const char* part : {"velto-opaque", "data-window-shape", "veltoShape", "__veltoSeeThrough"})
    EXPECT_NE(window_shape_script(true).find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace velto::shell
