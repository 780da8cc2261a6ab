/*
 * Checks that saving settings keeps the record in memory, settings.json on disk and the side
 * effects of a save in step. The tests open a notetaker on a NotetakerRig with its own temporary
 * folder, save through save_settings or save_widget_spot, and then compare settings() with what
 * the file holds. Side effects are read from the rig's recorded events and window calls, which are
 * cleared after set-up so that what remains belongs to the save under test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "notetaker/core/notetaker.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
using testing::NotetakerRig;

// The event runs from 1970 to 2100, so upcoming_events() can turn empty here because the cache was
// emptied, but not because the event has ended.
calendar::CalendarEvent event(const std::string& id) {
  calendar::CalendarEvent e;
  e.id = id;
  e.title = "Standup";
  e.start_ms = 1'000;
  e.end_ms = 4'102'444'800'000;  // 2100: still upcoming
  return e;
}

// Works on a copy of the given record, so a case changes the address list and nothing else.
NotetakerSettings with_urls(NotetakerSettings s, std::vector<std::string> urls) {
  s.calendar_urls = std::move(urls);
  return s;
}

TEST(NotetakerSettingsSave, CalendarAddressChangesTable) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
    bool refetch;         // the scheduler's next tick fetches again
    bool cache_emptied;   // and "notetaker-calendar" [] went out
  };
  // The comparison is sensitive to order: the same two addresses swapped ask for a new fetch but
  // keep the cached event. Going from one address to none also empties the cache and announces it,
  // while going from none to none does nothing.
  const Case cases[] = {
      {"unchanged", {"https://a/x.ics", "https://b/y.ics"}, {"https://a/x.ics", "https://b/y.ics"}, false, false},
      {"reordered", {"https://a/x.ics", "https://b/y.ics"}, {"https://b/y.ics", "https://a/x.ics"}, true, false},
      {"one added", {"https://a/x.ics"}, {"https://a/x.ics", "https://b/y.ics"}, true, false},
      {"emptied", {"https://a/x.ics"}, {}, true, true},
      {"empty and still empty", {}, {}, false, false},
  };
  for (const Case& c : cases) {
    NotetakerRig rig;
    auto n = rig.open();
    ASSERT_TRUE(n) << c.name;
    ASSERT_TRUE(n->save_settings(with_urls(n->settings(), c.before)).ok()) << c.name;
    // Must follow the first save: that save can itself change the addresses, which would drop the
    // fetch time set here.
    n->set_calendar_events({event("a")}, Clock::TimePoint{} + std::chrono::hours(5));
    rig.events->clear();

    ASSERT_TRUE(n->save_settings(with_urls(n->settings(), c.after)).ok()) << c.name;
    EXPECT_EQ(!n->calendar_refreshed_at().has_value(), c.refetch) << c.name;
    EXPECT_EQ(n->upcoming_events().empty(), c.cache_emptied) << c.name;
    std::vector<std::string> sent;
    for (const auto& e : rig.events->events()) sent.push_back(e.name + " " + e.text);
    // Comparing the whole list also shows that the save sent no other event.
    EXPECT_EQ(sent, c.cache_emptied ? std::vector<std::string>{"notetaker-calendar []"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(load_notetaker_settings(n->notetaker_dir() / "settings.json").calendar_urls, c.after) << c.name;
  }
}

TEST(NotetakerSettingsSave, AFailedWriteKeepsTheNewRecordInMemoryAndTheOldFile) {
  NotetakerRig rig;
  auto n = rig.open();
  ASSERT_TRUE(n);
  const fs::path file = n->notetaker_dir() / "settings.json";
  // The raw text is kept, not the parsed record, so the later comparison shows that the old file
  // was not touched at all.
  const std::string before = testing_support::read_file(file);
  NotetakerSettings changed = n->settings();
  changed.popup_lead_seconds = 300;
  changed.calendar_urls = {"https://a/x.ics"};
  n->set_calendar_events({}, Clock::TimePoint{} + std::chrono::hours(5));
  // The disk takes no more than 16 bytes per file: the new file cannot be written whole.
  Status saved;
  {
    // The limit covers the save alone; the reads and checks below run without it.
    testing_support::ScopedFileSizeLimit limit(16);
    saved = n->save_settings(changed);
  }
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find(file.string()), std::string::npos) << saved.error();
  // The trailing dot in the pattern matches a leftover such as "settings.json.x" but spares
  // settings.json itself.
  for (const auto& e : fs::directory_iterator(n->notetaker_dir()))
    EXPECT_EQ(e.path().filename().string().find("settings.json."), std::string::npos) << "left behind: " << e.path();
  EXPECT_EQ(n->settings(), changed);
  EXPECT_EQ(testing_support::read_file(file), before);
  EXPECT_TRUE(n->calendar_refreshed_at()) << "the side effects wait for a good write";
}

TEST(NotetakerSettingsSave, TheWidgetSpotIsSavedOverTheCurrentRecordAndPlacesARecordingsWidget) {
  NotetakerRig rig;
  auto n = rig.open();
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->save_widget_spot(WidgetPosition::Top, 0.25).ok());
  EXPECT_TRUE(rig.windows->calls().empty()) << "no recording, no widget to place";

  ASSERT_TRUE(n->start_recording("Weekly", std::nullopt).ok());
  // Starting the recording has already shown the widget; clearing leaves just the placings that
  // follow.
  rig.windows->clear();
  // A save from the settings page lands between a snap's start and its save: the snap keeps it.
  NotetakerSettings page = n->settings();
  page.popup_enabled = false;
  ASSERT_TRUE(n->save_settings(page).ok());
  ASSERT_TRUE(n->save_widget_spot(WidgetPosition::Left, 0.75).ok());
  n->set_widget_expanded(true);
  n->set_widget_expanded(true);  // no change, no placing
  // The page's save places the widget at the spot its copy carried, top 0.25. The snap then moves
  // it to the left edge, where the collapsed size is upright, and the first expand lengthens it
  // from 76 to 140.
  EXPECT_EQ(rig.windows->calls(), (std::vector<std::string>{"place widget top 0.25 84x26", "place widget left 0.75 26x76",
                                                            "place widget left 0.75 26x140"}));
  const NotetakerSettings on_disk = load_notetaker_settings(n->notetaker_dir() / "settings.json");
  EXPECT_FALSE(on_disk.popup_enabled);
  EXPECT_EQ(on_disk.widget_position, WidgetPosition::Left);
  EXPECT_EQ(on_disk.widget_offset, 0.75);
  EXPECT_EQ(on_disk, n->settings());
  ASSERT_TRUE(n->stop_recording().ok());
}

// Saves racing from several threads: whichever replaced the record last also wrote the file
// last, so the file and memory agree.
TEST(NotetakerSettingsSave, ConcurrentSavesLeaveTheFileEqualToTheRecord) {
  NotetakerRig rig;
  auto n = rig.open();
  ASSERT_TRUE(n);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::jthread> savers;
    for (uint32_t t = 0; t < 4; ++t)
      savers.emplace_back([&, t] {
        for (uint32_t i = 0; i < 5; ++i) {
          if (t == 0) {
            (void)n->save_widget_spot(WidgetPosition::Bottom, i / 10.0);
            continue;
          }
          NotetakerSettings s = n->settings();
          // Each saver writes its own values, for example 203 for t = 2 and i = 3, so a file left
          // by a different save than the record would show up.
          s.popup_lead_seconds = 100 * t + i;
          (void)n->save_settings(s);
        }
      });
    // Destroying the jthreads joins them; without this the comparison would run while saves are
    // still going on.
    savers.clear();
    ASSERT_EQ(load_notetaker_settings(n->notetaker_dir() / "settings.json"), n->settings()) << "round " << round;
  }
}

}  // namespace
}  // namespace velto::notetaker
