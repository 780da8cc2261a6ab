/*
 * Drives the scheduler on hand-set clocks and checks its results to the millisecond. The text and
 * event-picking functions are tested as pure functions over tables of cases. The tick tests run on
 * a fixture that opens a Notetaker, caches events, moves the wall clock, calls scheduler_tick and
 * then reads the popups, window calls and recording left behind. The refresh tests add a fetch
 * that runs on another thread, so they wait for it or guard what they share with it. The loop
 * tests run run_scheduler on its own thread and stop it before they read the final state.
 */
#include "notetaker/core/scheduler.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "notetaker/core/testing/notetaker_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::notetaker {
namespace {

using namespace std::chrono_literals;
using testing::NotetakerRig;

// Milliseconds, the unit of every event time and `now` passed to the scheduler's functions.
constexpr int64_t kMinute = 60'000;

// Leaves all_day and declined at their defaults. The scheduler passes over an event with either
// flag set, so a test of that sets the flag on the result.
calendar::CalendarEvent meeting(const std::string& id, const std::string& title, int64_t start, int64_t end) {
  calendar::CalendarEvent e;
  e.id = id;
  e.title = title;
  e.start_ms = start;
  e.end_ms = end;
  return e;
}

// The limit is 22 characters, counted after trimming. A title of 22 stays whole, while one of 23
// becomes 21 characters and the ellipsis, which is 22 again.
TEST(Scheduler, ShortTitles) {
  EXPECT_EQ(shorten_meeting_title("  Weekly planning \n"), "Weekly planning");
  EXPECT_EQ(shorten_meeting_title("1234567890123456789012"), "1234567890123456789012");
  EXPECT_EQ(shorten_meeting_title("12345678901234567890123"), "123456789012345678901\u2026");
  // Characters, not bytes: 23 accented letters keep 21 of them.
  std::string accented;
  // Each letter is one code point but two bytes in UTF-8, so 23 of them take 46 bytes. Cutting by
  // bytes would keep too few or split a letter.
  for (int i = 0; i < 23; ++i) accented += "\u00e9";
  std::string kept;
  for (int i = 0; i < 21; ++i) kept += "\u00e9";
  // The leading ideographic space is trimmed before the count. If it were counted, it would use up
  // one of the 21 places and only 20 letters would remain.
  EXPECT_EQ(shorten_meeting_title("\u3000" + accented), kept + "\u2026");
}

// Minutes are rounded down but never below 1: 125'000 ms left gives 2m, and 30'000 ms gives 1m
// rather than 0m. A meeting going on wins over one still to come even when it stands later in the
// list, because the whole list is searched for it first. The look-ahead includes its limit, so
// exactly 60 minutes shows and one millisecond more does not.
TEST(Scheduler, MenuBarTextTable) {
  const int64_t now = 1'772'719'629'000;
  struct Case {
    const char* name;
    std::vector<calendar::CalendarEvent> events;
    std::optional<std::string> text;
  };
  // Covers `now`, so without the all_day flag its title would be the text. The declined event
  // below is built the same way, so each of the two flags has to work for the case to give no
  // text.
  auto all_day = meeting("d", "Holiday", now - kMinute, now + 600 * kMinute);
  all_day.all_day = true;
  auto declined = meeting("n", "Declined", now - kMinute, now + 10 * kMinute);
  declined.declined = true;
  const Case cases[] = {
      {"ending in 30 s", {meeting("a", "Standup", now - 10 * kMinute, now + 30'000)}, "Standup \u00b7 1m left"},
      {"going on before a later one", {meeting("l", "Later", now + kMinute, now + 2 * kMinute),
                                        meeting("a", "Standup", now - kMinute, now + 125'000)},
       "Standup \u00b7 2m left"},
      {"starting in exactly an hour", {meeting("b", "Review", now + 60 * kMinute, now + 90 * kMinute)},
       "Review in 60m"},
      {"starting an hour and 1 ms ahead", {meeting("b", "Review", now + 60 * kMinute + 1, now + 90 * kMinute)},
       std::nullopt},
      {"starting in 20 s", {meeting("c", "Sync", now + 20'000, now + 30 * kMinute)}, "Sync in 1m"},
      {"all-day and declined pass", {all_day, declined}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(menu_bar_text(c.events, now), c.text) << c.name;
}

// An event counts from five minutes before its start, that millisecond included, up to its end,
// which is excluded. At 10:45 Main began 45 minutes ago and Next begins in 5, so Next is nearer.
// In the tie both starts are one minute away, and since only a strictly smaller distance replaces
// the best so far, the first stays.
TEST(Scheduler, EventNowTable) {
  const int64_t ten = 1'772'704'800'000;  // 10:00
  const auto main = meeting("m", "Main", ten, ten + 60 * kMinute);
  struct Case {
    const char* name;
    std::vector<calendar::CalendarEvent> events;
    int64_t now;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"five minutes before", {main}, ten - 5 * kMinute, "m"},
      {"just before that", {main}, ten - 5 * kMinute - 1, std::nullopt},
      {"last millisecond", {main}, ten + 60 * kMinute - 1, "m"},
      {"at the end", {main}, ten + 60 * kMinute, std::nullopt},
      {"the nearer start wins", {main, meeting("n", "Next", ten + 50 * kMinute, ten + 90 * kMinute)},
       ten + 45 * kMinute, "n"},
      {"a tie goes to the first", {meeting("a", "A", ten - kMinute, ten + kMinute), meeting("b", "B", ten + kMinute,
                                                                                          ten + 2 * kMinute)},
       ten, "a"},
  };
  for (const Case& c : cases) {
    auto got = calendar_event_now(c.events, c.now);
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.id) << c.name;
  }
}

class SchedulerRig : public ::testing::Test {
 protected:
  // Saves the settings with the tray meeting turned off, so a tick's tray call reads "(none)"
  // unless `change` turns it on again; `change` runs last for that reason. An ASSERT that fails
  // here leaves only open(), not the test that called it.
  void open(std::function<void(NotetakerSettings&)> change = nullptr, bool consent = true) {
    n = rig.open(consent);
    ASSERT_TRUE(n);
    NotetakerSettings s = n->settings();
    s.menu_bar_meeting = false;
    if (change) change(s);
    ASSERT_TRUE(n->save_settings(s).ok());
    now0 = wall_ms(n->wall());
  }
  // Moves only the wall clock, which decides reminders, starts and expiry. The calendar refresh is
  // timed on rig.clock, which stays where it is.
  void at(int64_t ms) { rig.wall_ns = ms * 1'000'000; }
  // The JSON text of each popup event so far, in order. Reminders and "started" popups share the
  // event name, so tests tell them apart by "kind".
  std::vector<std::string> popups() {
    std::vector<std::string> out;
    for (const auto& e : rig.events->events())
      if (e.name == kPopupEvent) out.push_back(e.text);
    return out;
  }
  NotetakerRig rig;
  // Declared after the rig, so this reference is dropped before the rig is destroyed.
  std::shared_ptr<Notetaker> n;
  // Wall time in milliseconds when open() finished; tests place their meetings relative to it.
  int64_t now0 = 0;
};

// The lead is clamped to 15 to 600 seconds, so a setting of 5 acts as 15 and one of 900 as 600.
// Each pair of cases sits on the two sides of a limit: the reminder is due from exactly start
// minus lead up to 59'999 ms after the start, both included.
TEST_F(SchedulerRig, ReminderLeadAndLateLimits) {
  struct Case {
    uint32_t lead_seconds;
    int64_t tick_at;  // relative to the start
    bool reminded;
  };
  const Case cases[] = {{5, -15'001, false}, {5, -15'000, true}, {900, -600'001, false}, {900, -600'000, true},
                        {60, 59'999, true},   {60, 60'000, false}};
  for (const Case& c : cases) {
    // A new rig for each case, because an event is reminded of once and every case uses the id
    // "e".
    NotetakerRig r;
    auto nt = r.open();
    ASSERT_TRUE(nt);
    NotetakerSettings s = nt->settings();
    s.popup_lead_seconds = c.lead_seconds;
    ASSERT_TRUE(nt->save_settings(s).ok());
    const int64_t start = wall_ms(nt->wall()) + 3'600'000;
    nt->set_calendar_events({meeting("e", "Planning", start, start + 1'800'000)}, std::nullopt);
    r.events->clear();
    r.wall_ns = (start + c.tick_at) * 1'000'000;
    scheduler_tick(*nt);
    EXPECT_EQ(nt->popup_data().has_value(), c.reminded) << c.lead_seconds << " " << c.tick_at;
    EXPECT_EQ(r.events->payloads(kPopupEvent).size(), c.reminded ? 1u : 0u) << c.lead_seconds << " " << c.tick_at;
  }
}

TEST_F(SchedulerRig, AReminderOnceWhenNotBusyAndGoneTwoMinutesIntoItsMeeting) {
  open();
  const int64_t start = now0 + 3'600'000;
  n->set_calendar_events({meeting("e", "Planning", start, start + 1'800'000)}, std::nullopt);
  rig.windows->clear();
  rig.events->clear();
  // A busy tick returns before it marks the event as reminded, so the reminder is still to be had
  // once the dictation is over.
  rig.dictating = true;
  at(start - 30'000);
  scheduler_tick(*n);
  EXPECT_TRUE(popups().empty()) << "no reminder while a dictation records";
  rig.dictating = false;
  scheduler_tick(*n);
  // The time has not moved and is still inside the reminder window, so only the mark left by the
  // tick before keeps a second popup away.
  scheduler_tick(*n);
  ASSERT_EQ(popups().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(popups()[0])["kind"], "reminder");
  EXPECT_EQ(nlohmann::json::parse(popups()[0])["event"]["id"], "e");

  // Expiry needs more than 120'000 ms: the popup is still up at exactly two minutes and gone one
  // millisecond later.
  at(start + 120'000);
  scheduler_tick(*n);
  EXPECT_TRUE(n->popup_data());
  at(start + 120'001);
  scheduler_tick(*n);
  EXPECT_FALSE(n->popup_data());
  // Five ticks, each setting the tray title first. The second also shows the popup and the fifth
  // hides it.
  EXPECT_EQ(rig.windows->calls(),
            (std::vector<std::string>{"tray title (none)", "tray title (none)", "show popup", "tray title (none)",
                                      "tray title (none)", "tray title (none)", "hide popup"}));
}

TEST_F(SchedulerRig, AutomaticStartOfTheFirstMeetingThenBusy) {
  open([](NotetakerSettings& s) {
    s.auto_start = true;
    // Turns off reminders only. The popup that reports an automatic start does not depend on this
    // setting, so one popup is still expected below.
    s.popup_enabled = false;
  });
  const int64_t start = now0 + 3'600'000;
  // Both meetings start at the same moment, so the order of the list decides which one is
  // recorded.
  n->set_calendar_events({meeting("a", "Planning", start, start + 1'800'000),
                          meeting("b", "Review", start, start + 1'800'000)},
                         std::nullopt);
  at(start - 1);
  scheduler_tick(*n);
  EXPECT_FALSE(n->recording());
  // The last millisecond of the start window, which runs from the start up to but not including
  // 300'000 ms after it.
  at(start + 299'999);
  scheduler_tick(*n);
  ASSERT_TRUE(n->recording());
  EXPECT_EQ(n->recording()->title, "Planning");
  EXPECT_TRUE(n->recording()->calendar_linked);
  ASSERT_EQ(popups().size(), 1u);
  const auto started = nlohmann::json::parse(popups()[0]);
  EXPECT_EQ(started["kind"], "started");
  EXPECT_EQ(started["title"], "Planning");
  // The popup's time on screen, 6'000 ms, counts from the tick that started the recording and not
  // from the meeting's start.
  EXPECT_EQ(started["dismiss_at_ms"], start + 299'999 + 6'000);
  scheduler_tick(*n);
  EXPECT_EQ(n->recording()->title, "Planning") << "the second meeting finds a recording going on";
  // The first start ended its tick before "b" was looked at, and the next tick was busy and
  // returned before marking it. "b" therefore remains unmarked.
  EXPECT_FALSE(n->was_auto_started("b"));
  ASSERT_TRUE(n->stop_recording().ok());
}

TEST_F(SchedulerRig, WithoutConsentNothingStartsForTheRestOfTheRun) {
  open([](NotetakerSettings& s) {
    s.auto_start = true;
    s.consent_acknowledged = false;
  }, /*consent=*/false);
  const int64_t start = now0 + 3'600'000;
  n->set_calendar_events({meeting("a", "Planning", start, start + 1'800'000)}, std::nullopt);
  at(start + 1'000);
  // Marks the meeting as auto-started before it checks consent, so this tick uses up the meeting's
  // one chance although nothing is recorded.
  scheduler_tick(*n);
  EXPECT_FALSE(n->recording());
  NotetakerSettings s = n->settings();
  s.consent_acknowledged = true;
  ASSERT_TRUE(n->save_settings(s).ok());
  // 16 seconds in is well within the five-minute window and consent is now given, so the earlier
  // mark is the only thing that prevents a start.
  at(start + 16'000);
  scheduler_tick(*n);
  EXPECT_FALSE(n->recording());
}

// A calendar with a single event. Lines end in CRLF as iCalendar requires, and the times are
// inserted as given, so callers pass them in the basic UTC form such as 20260305T143000Z.
std::string ics(const std::string& uid, const std::string& summary, const std::string& start, const std::string& end) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + summary +
         "\r\nDTSTART:" + start + "\r\nDTEND:" + end + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The real fetch against a calendar server on 127.0.0.1: the first tick fetches, the next ones
// within five minutes do not, and the tray and the front end follow.
TEST_F(SchedulerRig, CalendarRefreshFromALoopbackServerEveryFiveMinutes) {
  httplib::Server server;
  // Atomic because the handler counts on a server thread while the test reads on its own.
  std::atomic<int> hits{0};
  server.Get("/team.ics", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(ics("standup", "Standup", "20260305T143000Z", "20260305T144500Z"), "text/calendar");
  });
  // Binding comes before the listener thread starts, so the port is known in time to go into the
  // calendar URL.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  open([&](NotetakerSettings& s) {
    s.calendar_urls = {"http://127.0.0.1:" + std::to_string(port) + "/team.ics"};
    s.menu_bar_meeting = true;
    s.popup_enabled = false;
  });
  rig.windows->clear();
  rig.events->clear();
  // Nothing has been fetched yet, so a refresh is due at once, whatever the clock says.
  scheduler_tick(*n);
  ASSERT_TRUE(n->wait_calendar_refresh(30s));
  EXPECT_EQ(hits.load(), 1);
  ASSERT_EQ(n->upcoming_events().size(), 1u);
  EXPECT_EQ(n->upcoming_events()[0].title, "Standup");
  const auto calendars = rig.events->payloads(kCalendarEvent);
  ASSERT_EQ(calendars.size(), 1u);
  EXPECT_EQ(calendars[0][0]["title"], "Standup");
  // 14:07:09 before 14:30: the text was set before the fetch, so the next tick shows it.
  rig.clock->advance(300s);
  scheduler_tick(*n);
  EXPECT_EQ(hits.load(), 1) << "exactly 300 s is not yet due";
  // A refresh is due only when more than 300 s have passed, and this millisecond crosses that
  // line.
  rig.clock->advance(1ms);
  scheduler_tick(*n);
  ASSERT_TRUE(n->wait_calendar_refresh(30s));
  EXPECT_EQ(hits.load(), 2);
  // 14:07:09 to 14:30:00 is 22 minutes 51 seconds, shown as 22m. The text is the same on both
  // later ticks because only rig.clock was advanced, not the wall clock the minutes are counted
  // from.
  EXPECT_EQ(rig.windows->calls(),
            (std::vector<std::string>{"tray title (none)", "refresh tray", "tray title Standup in 22m",
                                      "tray title Standup in 22m", "refresh tray"}));
  // listen_after_bind returns only once the server is stopped, so the join has to come second.
  server.stop();
  listener.join();
}

// A fetch that takes long (a slow server, a feed that is costly to expand) runs beside the
// ticks: the reminder of a meeting already known still comes on time, no second fetch starts
// while the first runs, and the events it brings replace the cache once it ends.
TEST_F(SchedulerRig, ASlowCalendarFetchHoldsUpNoReminder) {
  // The fetch uses these locals by reference from another thread, so the test waits for the
  // refresh to end before it returns.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int fetches = 0;
  NotetakerSettings consent;
  consent.consent_acknowledged = true;
  consent.calendar_urls = {"https://calendar.test/slow.ics"};
  consent.menu_bar_meeting = false;
  // Written before Notetaker::create, so that the instance starts out with these settings; this
  // test needs its own fetch_calendar and so does not go through open().
  testing_support::write_file(rig.dir.path() / "notetaker" / "settings.json", write_notetaker_settings_text(consent));
  NotetakerDeps deps = rig.deps();
  const int64_t start = wall_ms(deps.wall) + 3'600'000;
  deps.fetch_calendar = [&](const std::vector<std::string>&, int64_t, int64_t, std::stop_token,
                            const calendar::FeedFinished&) {
    std::unique_lock lock(mu);
    ++fetches;
    cv.notify_all();
    // Bounded only so that a tick that waits for the fetch fails the test instead of hanging it.
    cv.wait_for(lock, 30s, [&] { return released; });
    // A different id from the cached "known" event, so the checks can tell the old cache from the
    // new one.
    return std::vector<calendar::CalendarEvent>{meeting("fetched", "Fetched", start, start + 1'800'000)};
  };
  auto created = Notetaker::create(std::move(deps));
  ASSERT_TRUE(created.ok()) << created.error();
  n = created.value();
  rig.service = std::make_unique<NotetakerService>(n);
  n->set_calendar_events({meeting("known", "Planning", start, start + 1'800'000)}, std::nullopt);

  at(start - 30'000);
  scheduler_tick(*n);
  {
    std::unique_lock lock(mu);
    // The fetch begins on another thread, so its start has to be waited for and cannot be read
    // right after the tick.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return fetches == 1; })) << "the tick started the fetch";
  }
  ASSERT_EQ(n->calendar_events().size(), 1u);
  EXPECT_EQ(n->calendar_events()[0].id, "known") << "the tick waited for the fetch to end";
  ASSERT_EQ(popups().size(), 1u) << "the reminder came while the fetch ran";
  EXPECT_EQ(nlohmann::json::parse(popups()[0])["event"]["id"], "known");
  // No refresh has completed yet, so this tick finds one due again and asks for it; the request
  // must not lead to a second fetch.
  scheduler_tick(*n);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(fetches, 1) << "no second fetch while the first runs";
    // Set under the mutex, so the waiting fetch cannot miss the change between testing `released`
    // and going to sleep.
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(n->wait_calendar_refresh(30s));
  ASSERT_EQ(n->calendar_events().size(), 1u);
  EXPECT_EQ(n->calendar_events()[0].id, "fetched");
}

// Two feeds, one read at once and one still being read (a slow server, a costly expansion):
// the first one's meeting is reminded of while the second runs, as the loop ticks for it, and a
// shutdown ends the fetch that still runs instead of waiting for it.
TEST_F(SchedulerRig, EachFeedsMeetingsRemindWhileAnotherIsReadAndAShutdownEndsTheFetch) {
  std::mutex mu;
  // The _any variant is needed because only it has a wait that takes a stop_token.
  std::condition_variable_any cv;
  // `held` says the fetch has delivered the first feed and is now waiting; `stopped` says that the
  // wait ended with a stop requested, not by its time limit.
  bool held = false, stopped = false;
  NotetakerSettings stored;
  stored.consent_acknowledged = true;
  // The meeting starts 60 seconds from now, so with a lead of 120 its reminder is due as soon as
  // the event is known.
  stored.popup_lead_seconds = 120;
  stored.menu_bar_meeting = false;
  stored.calendar_urls = {"https://calendar.test/quick.ics", "https://calendar.test/held.ics"};
  testing_support::write_file(rig.dir.path() / "notetaker" / "settings.json", write_notetaker_settings_text(stored));
  NotetakerDeps deps = rig.deps();
  const int64_t start = wall_ms(deps.wall) + 60'000;
  deps.fetch_calendar = [&](const std::vector<std::string>&, int64_t, int64_t, std::stop_token stop,
                            const calendar::FeedFinished& on_feed) {
    // Hands over feed 0 before the fetch returns, which is how its meeting can reach the cache
    // while the other feed is still open.
    on_feed(0, std::vector<calendar::CalendarEvent>{meeting("quick", "Quick sync", start, start + 1'800'000)});
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    // Bounded only so that a shutdown that waits for the fetch fails the test instead of hanging it.
    cv.wait_for(lock, stop, 30s, [] { return false; });
    // The predicate is always false, so the wait ends by a stop request or after 30 seconds, and
    // this line records which it was.
    stopped = stop.stop_requested();
    return std::vector<calendar::CalendarEvent>{};
  };
  auto created = Notetaker::create(std::move(deps));
  ASSERT_TRUE(created.ok()) << created.error();
  n = created.value();
  rig.service = std::make_unique<NotetakerService>(n);
  // A jthread asks for a stop and joins when destroyed, so the loop also ends when a failed ASSERT
  // leaves the test early.
  std::jthread loop([&](std::stop_token stop) { run_scheduler(*n, stop); });
  EXPECT_TRUE(testing_support::eventually([&] { return popups().size() == 1; }, testing_support::kPatience))
      << "no reminder while the other feed was read";
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(held && !stopped) << "the second feed was still being read";
  }
  ASSERT_EQ(popups().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(popups()[0])["event"]["id"], "quick");
  ASSERT_EQ(n->calendar_events().size(), 1u);
  EXPECT_FALSE(n->calendar_refreshed_at()) << "a refresh still under way is not stamped";
  // Stops the loop first, so no tick runs during the shutdown. The loop's stop token is not the
  // one given to the fetch; ending the fetch is up to shutdown().
  loop.request_stop();
  loop.join();
  n->shutdown();
  std::lock_guard lock(mu);
  EXPECT_TRUE(stopped) << "the shutdown waited for the fetch instead of ending it";
}

// The loop ticks again as soon as a refresh it started has ended: a meeting going on that the
// fetch brings starts on its own at once, not at the tick 15 s later (the clock never moves here).
TEST_F(SchedulerRig, TheLoopTicksAgainOnceARefreshHasEnded) {
  NotetakerSettings stored;
  stored.consent_acknowledged = true;
  stored.auto_start = true;
  stored.popup_enabled = false;
  stored.menu_bar_meeting = false;
  stored.calendar_urls = {"https://calendar.test/team.ics"};
  testing_support::write_file(rig.dir.path() / "notetaker" / "settings.json", write_notetaker_settings_text(stored));
  NotetakerDeps deps = rig.deps();
  // Fixed before the instance exists, so the meeting is known to have begun exactly one minute
  // earlier, inside the five-minute start window.
  const int64_t now = wall_ms(deps.wall);
  deps.fetch_calendar = [now](const std::vector<std::string>&, int64_t, int64_t, std::stop_token,
                              const calendar::FeedFinished&) {
    return std::vector<calendar::CalendarEvent>{meeting("going-on", "Standup", now - 60'000, now + 1'800'000)};
  };
  auto created = Notetaker::create(std::move(deps));
  ASSERT_TRUE(created.ok()) << created.error();
  n = created.value();
  rig.service = std::make_unique<NotetakerService>(n);
  std::jthread loop([&](std::stop_token stop) { run_scheduler(*n, stop); });
  EXPECT_TRUE(testing_support::eventually([&] { return n->recording().has_value(); }, testing_support::kPatience));
  // The loop is joined before the recording is examined, so no tick can change it between the
  // checks.
  loop.request_stop();
  loop.join();
  ASSERT_TRUE(n->recording());
  EXPECT_EQ(n->recording()->title, "Standup");
  ASSERT_TRUE(n->stop_recording().ok());
}

TEST_F(SchedulerRig, TheLoopTicksAtOnceAndEndsOnAStopRequest) {
  open();
  std::jthread loop([&](std::stop_token stop) { run_scheduler(*n, stop); });
  // A sleeper on the rig's clock means the loop has finished its first tick and is waiting for the
  // next. The count bounds the wait at about five seconds if that never happens.
  for (int i = 0; i < 5000 && rig.clock->sleepers() < 1; ++i) std::this_thread::sleep_for(1ms);
  // Exactly one tray call shows that one tick ran without any time passing.
  EXPECT_EQ(rig.windows->calls(), std::vector<std::string>{"tray title (none)"});
  // The clock never advances here, so the join can return only if the stop request itself wakes
  // the waiting loop.
  loop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace velto::notetaker
