#include "dictation_card/dictation_card.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "windows/testing/window_rig.h"

namespace velto::dictation_card {
namespace {

using namespace std::chrono_literals;
using windows::testing::monitor_at;
using windows::testing::WindowRig;

bool card_visible(WindowRig& r) {
  auto w = r.shell.window("dictation_card");
  return w && w->visible;
}

TEST(DictationCard, ShownAtTheBottomCentreWithItsText) {
  WindowRig r;
  EXPECT_EQ(dictation_card_text(r.app), std::nullopt);
  show_dictation_card(r.app, "the cat sat on the mat");
  auto w = r.shell.window("dictation_card");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->spec.page, "src/notetaker/card.html");
  EXPECT_TRUE(w->spec.floating);
  EXPECT_EQ(w->spec.width, 360);
  EXPECT_EQ(w->spec.height, 112);
  EXPECT_EQ(w->x, (1440 - 360) / 2.0);
  EXPECT_EQ(w->y, 25 + 875 - 112);
  // Where it stands, at the tallest its page may fit it to: what a notice keeps clear of.
  EXPECT_EQ(dictation_card_reach(r.app), (shell::Rect{(1440 - 360) / 2.0, 25 + 875 - 168, 360, 168}));
  const auto events = r.events.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "dictation-card");
  EXPECT_EQ(events[0].target, "dictation_card");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"text", "the cat sat on the mat"}, {"note", "not_pasted"}}));
  // Hidden and closed: the page can still read the text.
  dictation_card_close(r.app);
  EXPECT_FALSE(card_visible(r));
  EXPECT_EQ(dictation_card_text(r.app), "the cat sat on the mat");
  EXPECT_EQ(dictation_card_reach(r.app), std::nullopt);
}

TEST(DictationCard, HidesTwentySecondsAfterTheLatestShowing) {
  WindowRig r;
  show_dictation_card(r.app, "one");
  r.advance(5s);
  show_dictation_card(r.app, "two");
  r.advance(15s);
  EXPECT_TRUE(card_visible(r));  // the first showing's timer finds a newer one
  r.advance(5s - 1ms);
  EXPECT_TRUE(card_visible(r));
  r.advance(1ms);
  EXPECT_FALSE(card_visible(r));
  EXPECT_EQ(dictation_card_text(r.app), "two");
}

TEST(DictationCard, CloseThenShowAgainKeepsTheNewShowing) {
  WindowRig r;
  show_dictation_card(r.app, "first");
  r.advance(3s);
  dictation_card_close(r.app);
  EXPECT_FALSE(card_visible(r));
  r.advance(10s);
  show_dictation_card(r.app, "second");
  r.advance(7s);  // second 20: the first timer is stale
  EXPECT_TRUE(card_visible(r));
  r.advance(13s - 1ms);
  EXPECT_TRUE(card_visible(r));
  r.advance(1ms);  // second 33
  EXPECT_FALSE(card_visible(r));
}

TEST(DictationCard, FitClampsTheHeightAndKeepsTheBottomEdge) {
  WindowRig r;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Before the card exists nothing happens.
  dictation_card_fit(r.app, 120);
  EXPECT_FALSE(r.shell.window("dictation_card"));
  show_dictation_card(r.app, "text");
  struct Case {
    double asked, height;
  } cases[] = {{40, 64}, {500, 168}, {120, 120}, {nan, 120}, {std::numeric_limits<double>::infinity(), 120}};
  for (const auto& c : cases) {
    dictation_card_fit(r.app, c.asked);
    auto w = r.shell.window("dictation_card");
    EXPECT_EQ(w->spec.width, 360) << c.asked;
    EXPECT_EQ(w->spec.height, c.height) << c.asked;
    EXPECT_EQ(w->y + w->spec.height, 900) << c.asked;
  }
  // The next showing keeps the fitted height.
  show_dictation_card(r.app, "again");
  EXPECT_EQ(r.shell.window("dictation_card")->spec.height, 120);
}

TEST(DictationCard, FollowsTheMouseToTheSecondDisplay) {
  WindowRig r;
  r.shell.screens.push_back(monitor_at(1440, 0, 1920, 1080, {1440, 0, 1920, 1040}));
  r.shell.cursor = {{2000, 500}};
  show_dictation_card(r.app, "over there");
  auto w = r.shell.window("dictation_card");
  EXPECT_EQ(w->x, 1440 + (1920 - 360) / 2.0);
  EXPECT_EQ(w->y, 1040 - 112);
  // A fit stays on the card's own monitor, wherever the mouse went.
  r.shell.cursor = {{10, 10}};
  dictation_card_fit(r.app, 100);
  w = r.shell.window("dictation_card");
  EXPECT_EQ(w->x, 1440 + (1920 - 360) / 2.0);
  EXPECT_EQ(w->y, 1040 - 100);
}

TEST(DictationCard, ShownFromAnotherThread) {
  WindowRig r;
  auto shown = std::async(std::launch::async, [&] { show_dictation_card(r.app, "from the pipeline"); });
  while (shown.wait_for(1ms) != std::future_status::ready) r.shell.drain();
  shown.get();
  r.shell.drain();
  EXPECT_TRUE(card_visible(r));
  EXPECT_EQ(r.payloads("dictation-card"),
            (std::vector<nlohmann::json>{{{"text", "from the pipeline"}, {"note", "not_pasted"}}}));
}

// Each showing is sent once, with what became of the text, the first one too, though the page of
// the window made for it loads after it was sent (the page bridge keeps it for the page until it
// listens): a fit only sizes the card, and a showing told again would replay the card's rise.
TEST(DictationCard, EachShowingIsSentOnceAndFitsRepeatNone) {
  WindowRig r;
  show_dictation_card(r.app, "pasted text", "pasted");
  const nlohmann::json pasted = {{"text", "pasted text"}, {"note", "pasted"}};
  EXPECT_EQ(r.payloads("dictation-card"), std::vector<nlohmann::json>{pasted});
  dictation_card_fit(r.app, 90);
  dictation_card_fit(r.app, 90);
  EXPECT_EQ(r.payloads("dictation-card"), std::vector<nlohmann::json>{pasted});
  show_dictation_card(r.app, "copied text", "copied");
  dictation_card_fit(r.app, 90);
  const nlohmann::json copied = {{"text", "copied text"}, {"note", "copied"}};
  EXPECT_EQ(r.payloads("dictation-card"), (std::vector<nlohmann::json>{pasted, copied}));
}

TEST(DictationCard, ACardThatCannotBeMadeKeepsOnlyTheText) {
  WindowRig r;
  r.shell.fail_create_window = true;
  show_dictation_card(r.app, "kept");
  EXPECT_EQ(dictation_card_text(r.app), "kept");
  EXPECT_TRUE(r.events.events().empty());
  EXPECT_EQ(r.shell.pending_timers(), 0u);
}

}  // namespace
}  // namespace velto::dictation_card
