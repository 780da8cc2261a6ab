/*
 * Checks which values parse turns into a hold, then takes one hold through waiting, release and
 * refusal. The callbacks only raise a counter, which shows when and how often they ran.
 */
#include "lib/page_hold.h"

#include <gtest/gtest.h>

namespace velto::desktop {
namespace {

TEST(PageHold, OnlyAValueNamingAPageAndAnEventHoldsAnything) {
  struct Case {
    const char* value;
    bool holds;
    const char* page;
    const char* event;
  } cases[] = {
      {nullptr, false, "", ""},
      {"", false, "", ""},
      {"src/overlay/index.html", false, "", ""},
      {":show-overlay", false, "", ""},
      {"src/overlay/index.html:", false, "", ""},
      {"src/overlay/index.html:show-overlay", true, "src/overlay/index.html", "show-overlay"},
      {"/src/notetaker/card.html:dictation-card", true, "src/notetaker/card.html", "dictation-card"},
  };
  for (const auto& c : cases) {
    const std::string where = c.value ? c.value : "(unset)";
    auto hold = PageHold::parse(c.value);
    ASSERT_EQ(hold != nullptr, c.holds) << where;
    if (!hold) continue;
    // In the row that starts with "/", the page comes back without it, the form in which hold
    // compares request paths.
    EXPECT_EQ(hold->page(), c.page) << where;
    EXPECT_EQ(hold->event(), c.event) << where;
  }
}

// The page's document waits until the event; other requests and the requests after it do not.
TEST(PageHold, ThePageWaitsForTheEventAndNothingAfterIt) {
  auto hold = PageHold::parse("src/overlay/index.html:show-overlay");
  ASSERT_TRUE(hold);
  int served = 0;
  EXPECT_FALSE(hold->hold("/index.html", [&] { ++served; }));
  EXPECT_FALSE(hold->hold("/assets/overlay.js", [&] { ++served; }));
  EXPECT_TRUE(hold->hold("/src/overlay/index.html", [&] { ++served; }));
  // Both spellings strip to the stored page, so two callbacks now wait and the release below must
  // bring the counter to 2.
  EXPECT_TRUE(hold->hold("src/overlay/index.html", [&] { ++served; }));
  EXPECT_EQ(served, 0);
  hold->release();
  EXPECT_EQ(served, 2);
  // A repeated release returns early, so no callback runs twice.
  hold->release();
  EXPECT_EQ(served, 2);
  EXPECT_FALSE(hold->hold("/src/overlay/index.html", [&] { ++served; }));
  EXPECT_EQ(served, 2);
}

}  // namespace
}  // namespace velto::desktop
