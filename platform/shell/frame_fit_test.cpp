// A framed window brought within its work area, as a table of frames on a few screens. The frame
// of the examples is openbox's: a border of 1 and a title bar of 20, 5 below.
#include "platform/shell/frame_fit.h"

#include <gtest/gtest.h>

namespace velto::shell {
namespace {

TEST(FrameFit, TheWholeFrameEndsUpWithinTheWorkArea) {
  const FrameExtents openbox{1, 1, 20, 5};
  struct Case {
    const char* name;
    FramedRect frame, work;
    std::optional<FramedPlace> want;
  } cases[] = {
      {"within: left alone", {396, 12, 362, 576}, {0, 0, 800, 600}, std::nullopt},
      {"flush with the edges: left alone", {0, 0, 362, 600}, {0, 0, 800, 600}, std::nullopt},
      // Placed for a page 976 high without its frame: the page loses the frame's 25.
      {"taller by its frame", {1196, 12, 362, 1001}, {0, 0, 1600, 1000}, FramedPlace{1196, 12, 360, 951}},
      {"past the bottom", {100, 500, 362, 625}, {0, 0, 1600, 1000}, FramedPlace{100, 363, 360, 600}},
      {"past the right edge", {1500, 100, 362, 625}, {0, 0, 1600, 1000}, FramedPlace{1226, 100, 360, 600}},
      {"above the top", {100, -30, 362, 425}, {0, 0, 1600, 1000}, FramedPlace{100, 12, 360, 400}},
      {"under a top panel", {100, 10, 362, 425}, {0, 28, 1600, 972}, FramedPlace{100, 40, 360, 400}},
      // No room for the margin: flush; no room for the smallest page: it keeps that, at the top.
      {"no room for the margin", {100, 0, 362, 420}, {0, 0, 800, 400}, FramedPlace{100, 0, 360, 375}},
      {"no room for the smallest page", {100, 0, 362, 420}, {0, 0, 800, 380}, FramedPlace{100, 0, 360, 360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fit_frame_within(c.frame, openbox, c.work, 12, 300, 360);
    EXPECT_EQ(got, c.want) << (got ? ::testing::PrintToString(std::vector<int>{got->frame_x, got->frame_y,
                                                                               got->inner_width, got->inner_height})
                                   : "nothing");
  }
}

}  // namespace
}  // namespace velto::shell
