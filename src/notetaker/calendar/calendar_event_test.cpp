/*
 * Checks the reading of VEVENT text through convert, which wraps property lines in an event, runs
 * the real reader and convert_vevent, and returns the template together with the logged warnings.
 * Most behaviour is laid out in tables whose rows print their own input on failure. The tests that
 * convert text run in a fixture that sets the local zone, since floating times and all-day dates
 * depend on it; the JSON and duration tests need no zone and stand alone.
 */
#include "notetaker/calendar/calendar_event.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.h"

namespace velto::calendar {
namespace {

using date::year;

// The warnings are kept beside the result because a skipped event is otherwise only an empty
// template, which does not tell the reason.
struct Converted {
  std::optional<EventTemplate> tmpl;
  std::vector<std::string> warnings;
};

// Reads one VEVENT written as its property lines.
Converted convert(const std::string& lines, std::optional<std::string> owner = std::nullopt) {
  // Must exist before the reading starts, so that warnings from both the reader and the conversion
  // are caught; its messages are copied out before it goes away.
  testing_support::LogCapture logs;
  // END follows the given text directly, so the lines must finish with a newline. The at(0) below
  // throws if no event was read, which fails the test instead of reading past the list.
  auto doc = read_ics_document("BEGIN:VEVENT\n" + lines + "END:VEVENT\n");
  Converted c;
  c.tmpl = convert_vevent("uid", doc.events.at(0), doc.tzid_locations, owner);
  c.warnings = logs.messages();
  return c;
}

class CalendarEventTest : public ::testing::Test {
 protected:
  // The zone is set through a free function and so outlives a test object. TearDown also runs
  // after a failed ASSERT, which keeps the setting from reaching later tests.
  void SetUp() override { set_local_zone_name("Europe/Berlin"); }
  void TearDown() override { set_local_zone_name(""); }
};

TEST_F(CalendarEventTest, StartsThatCannotBeUsedSkipTheEvent) {
  auto none = convert("SUMMARY:x\n");
  EXPECT_FALSE(none.tmpl);
  EXPECT_EQ(none.warnings, std::vector<std::string>{"calendar: event without DTSTART skipped"});
  // Ten characters with dashes fit neither the eight digits of a date nor the fifteen characters
  // of a date-time.
  auto dashed = convert("DTSTART:2026-03-05\n");
  EXPECT_FALSE(dashed.tmpl);
  EXPECT_EQ(dashed.warnings, std::vector<std::string>{"calendar: event with unparseable DTSTART skipped"});
  // 02:30 on the spring-forward day is read as 03:30; a start that stays skipped has no instant.
  EXPECT_TRUE(convert("DTSTART;TZID=Europe/Berlin:20260329T023000\n").tmpl);
}

// The rows fix the order of choice: a readable DTEND beats DURATION, an unreadable one gives way
// to it, and a zero, negative or refused length falls back to 1,800,000 ms. P1M is refused because
// M needs a T before it.
TEST_F(CalendarEventTest, TimedLengthTable) {
  struct Case {
    const char* lines;
    int64_t duration_ms;
  } cases[] = {
      {"DTSTART:20260305T140000Z\nDTEND:20260305T150000Z\n", 3'600'000},
      {"DTSTART:20260305T140000Z\nDURATION:PT45M\n", 2'700'000},
      {"DTSTART:20260305T140000Z\nDTEND:20260305T150000Z\nDURATION:PT45M\n", 3'600'000},
      {"DTSTART:20260305T140000Z\n", 1'800'000},
      {"DTSTART:20260305T140000Z\nDTEND:20260305T140000Z\n", 1'800'000},
      {"DTSTART:20260305T140000Z\nDURATION:PT0S\n", 1'800'000},
      {"DTSTART:20260305T140000Z\nDURATION:-PT15M\n", 1'800'000},
      {"DTSTART:20260305T140000Z\nDURATION:P1W\n", 604'800'000},
      {"DTSTART:20260305T140000Z\nDURATION:P1M\n", 1'800'000},
      {"DTSTART:20260305T140000Z\nDTEND:garbage\nDURATION:PT10M\n", 600'000},
  };
  for (const auto& c : cases) {
    auto t = convert(c.lines).tmpl;
    ASSERT_TRUE(t) << c.lines;
    EXPECT_FALSE(t->all_day) << c.lines;
    EXPECT_EQ(t->duration_ms, c.duration_ms) << c.lines;
  }
}

// The end date is exclusive, so March 5 to 8 is 3 days. An end on or before the start still gives
// 1, the 731 days to March 2028 stop at 366, and 25 hours round up to 2. The last row is a date by
// its eight digits alone.
TEST_F(CalendarEventTest, AllDayLengthTable) {
  struct Case {
    const char* lines;
    int64_t days;
  } cases[] = {
      {"DTSTART;VALUE=DATE:20260305\nDTEND;VALUE=DATE:20260308\n", 3},
      {"DTSTART;VALUE=DATE:20260305\nDTEND;VALUE=DATE:20260305\n", 1},
      {"DTSTART;VALUE=DATE:20260305\nDTEND;VALUE=DATE:20260301\n", 1},
      {"DTSTART;VALUE=DATE:20260305\nDTEND;VALUE=DATE:20280305\n", 366},
      {"DTSTART;VALUE=DATE:20260305\nDURATION:PT25H\n", 2},
      {"DTSTART:20260305\n", 1},
  };
  for (const auto& c : cases) {
    auto t = convert(c.lines).tmpl;
    ASSERT_TRUE(t) << c.lines;
    EXPECT_TRUE(t->all_day) << c.lines;
    EXPECT_EQ(t->all_day_days, c.days) << c.lines;
    EXPECT_EQ(t->duration_ms, c.days * 86'400'000) << c.lines;
  }
}

TEST_F(CalendarEventTest, FloatingDateTimeUsesTheLocalZone) {
  auto t = convert("DTSTART:20260305T140000\n").tmpl;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->start_zone, ZoneKind::floating());
}

// Warnings are compared as a whole list, so an extra one fails a row too. HOURLY gives two: one
// from parse_rrule naming the frequency, one from convert_vevent skipping the event. Bad list
// entries and COUNT=many cost only themselves, while a bad INTERVAL or UNTIL costs the event.
TEST_F(CalendarEventTest, RecurrenceRuleTable) {
  struct Case {
    const char* rrule;
    bool usable;
    std::vector<std::string> warnings;
    // Null in the rows whose rule is refused, since there is no rule to inspect.
    std::function<void(const RecurrenceRule&)> check;
  } cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=10", true, {},
       [](const RecurrenceRule& r) {
         EXPECT_EQ(r.freq, RuleFrequency::Weekly);
         EXPECT_EQ(r.interval, 1u);
         EXPECT_EQ(r.count, 10u);
         EXPECT_EQ(r.by_day, (std::vector<WeekdayNum>{{std::nullopt, 0}, {std::nullopt, 2}, {std::nullopt, 4}}));
       }},
      {"FREQ=MONTHLY;BYDAY=-1FR", true, {},
       [](const RecurrenceRule& r) { EXPECT_EQ(r.by_day, (std::vector<WeekdayNum>{{-1, 4}})); }},
      {"FREQ=MONTHLY;BYDAY=0MO,1XX,+2tu", true, {},
       [](const RecurrenceRule& r) {
         EXPECT_EQ(r.by_day, (std::vector<WeekdayNum>{{std::nullopt, 0}, {2, 1}}));
       }},
      {"FREQ=HOURLY", false,
       {"calendar: unsupported RRULE FREQ=HOURLY, event skipped", "calendar: event with unsupported RRULE skipped"},
       nullptr},
      {"FREQ=DAILY;INTERVAL=0", false, {"calendar: event with unsupported RRULE skipped"}, nullptr},
      {"FREQ=DAILY;UNTIL=soon", false, {"calendar: event with unsupported RRULE skipped"}, nullptr},
      {"INTERVAL=2", false, {"calendar: event with unsupported RRULE skipped"}, nullptr},
      {"FREQ=DAILY; byhour =9;X-FOO=1;COUNT=many", true, {"calendar: RRULE part  byhour  is not supported and is ignored"},
       [](const RecurrenceRule& r) {
         EXPECT_EQ(r.freq, RuleFrequency::Daily);
         EXPECT_FALSE(r.count);
       }},
      {"FREQ=YEARLY;BYMONTHDAY=1,-1,0,32,x;BYMONTH=0,12,13;BYSETPOS=0,-1;WKST=SU;COUNT=0", true, {},
       [](const RecurrenceRule& r) {
         EXPECT_EQ(r.by_month_day, (std::vector<int32_t>{1, -1}));
         EXPECT_EQ(r.by_month, (std::vector<int32_t>{12}));
         EXPECT_EQ(r.by_set_pos, (std::vector<int32_t>{-1}));
         EXPECT_EQ(r.week_start, 6);
         EXPECT_EQ(r.count, 0u);
       }},
  };
  for (const auto& c : cases) {
    auto conv = convert(std::string("DTSTART:20260305T140000Z\nRRULE:") + c.rrule + "\n");
    EXPECT_EQ(conv.tmpl.has_value(), c.usable) << c.rrule;
    EXPECT_EQ(conv.warnings, c.warnings) << c.rrule;
    if (conv.tmpl && c.check) c.check(*conv.tmpl->rule);
  }
}

// A rule's BY lists keep the first of the entries that mean the same, however many the text
// repeats: exact repeats, the ordinals no day has (past 53, each a weekday filter that picks
// nothing) and the positions no period reaches (past 366). What is kept keeps its order.
TEST_F(CalendarEventTest, RuleListsKeepOneOfEachMeaning) {
  std::string days, ordinals, positions;
  // Cycles through 1, -1, 2, -2 up to 31, -31, so 400,000 entries hold only 62 different ones. The
  // "0" added after the last comma is filtered out by the parser.
  for (int i = 0; i < 200'000; ++i) days += std::to_string(i % 31 + 1) + ",-" + std::to_string(i % 31 + 1) + ",";
  for (int o = -100'000; o <= 100'000; o += 7) ordinals += std::to_string(o == 0 ? 1 : o) + "MO,TU,";
  // Odd positions are positive and even ones negative, so no number comes twice within the loop;
  // the closing "1" repeats the first.
  for (int p = 1; p <= 100'000; ++p) positions += std::to_string(p % 2 ? p : -p) + ",";
  auto t = convert("DTSTART:20260305T140000Z\nRRULE:FREQ=YEARLY;BYMONTHDAY=" + days + "0;BYDAY=" + ordinals +
                   "SU;BYMONTH=3,3,12,3;BYSETPOS=" + positions + "1\n")
               .tmpl;
  ASSERT_TRUE(t);
  const RecurrenceRule& r = *t->rule;
  ASSERT_EQ(r.by_month_day.size(), 62u);
  EXPECT_EQ(r.by_month_day[0], 1);
  EXPECT_EQ(r.by_month_day[1], -1);
  EXPECT_EQ(r.by_month, (std::vector<int32_t>{3, 12}));
  // MO with each of the 15 ordinals from -47 to 51 that the list holds (every seventh number),
  // one unreachable MO standing for the rest (the first), TU with no ordinal and SU.
  size_t mondays = 0, unreachable = 0;
  for (const auto& w : r.by_day) {
    if (w.weekday != 0) continue;
    ++mondays;
    if (w.ordinal && (*w.ordinal > 53 || *w.ordinal < -53)) ++unreachable;
  }
  EXPECT_EQ(mondays, 16u);
  EXPECT_EQ(unreachable, 1u);
  EXPECT_EQ(r.by_day.front(), (WeekdayNum{-100'000, 0}));
  EXPECT_EQ(std::count(r.by_day.begin(), r.by_day.end(), WeekdayNum{std::nullopt, 1}), 1);
  EXPECT_EQ(r.by_day.back(), (WeekdayNum{std::nullopt, 6}));
  // The 16 Mondays, one Tuesday and one Sunday.
  EXPECT_EQ(r.by_day.size(), 18u);
  // 1, -2, 3, ... -366, then 367 stands for every position past the year.
  ASSERT_EQ(r.by_set_pos.size(), 367u);
  // Index 365 is the 366th entry, the last position within reach; it is even and therefore
  // negative.
  EXPECT_EQ(r.by_set_pos[365], -366);
  EXPECT_EQ(r.by_set_pos[366], 367);
}

// Long texts are cut where every occurrence of a series would carry them: the title and the
// attendees' names at a character's edge with "…", a join link too long to be whole dropped.
TEST_F(CalendarEventTest, LongTextsAreCutOnceForAllOccurrences) {
  // Two-byte characters start at even offsets. The title's cut begins at 1024 - 3 = 1021 and steps
  // back to 1020; the name's begins at 253 and steps back to 252.
  std::string accents;
  while (accents.size() < 2'000'000) accents += "\xC3\xA9";
  const std::string cut_title = accents.substr(0, 1020) + "\xE2\x80\xA6";
  const std::string cut_name = accents.substr(0, 252) + "\xE2\x80\xA6";
  const std::string zoom = "https://acme.zoom.us/j/123?pwd=";
  // The second attendee has no CN, so the address is shown: 306 one-byte characters, cut to 253
  // plus the ellipsis, exactly 256. The link is padded to 4097 bytes, one over its bound.
  auto t = convert("DTSTART:20260305T140000Z\nSUMMARY:" + accents + "\nORGANIZER;CN=" + accents +
                   ":mailto:ann@x.org\nATTENDEE:mailto:" + std::string(300, 'b') + "@x.org\nLOCATION:" + zoom +
                   std::string(kMaxJoinUrlBytes - zoom.size() + 1, 'p') + "\n")
               .tmpl;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, cut_title);
  EXPECT_EQ(t->title.size(), 1023u) << "the cut keeps whole characters, below the bound";
  ASSERT_EQ(t->attendees.size(), 2u);
  EXPECT_EQ(t->attendees[0], cut_name);
  EXPECT_EQ(t->attendees[1].size(), 256u);
  EXPECT_FALSE(t->join_url) << "a link longer than " << kMaxJoinUrlBytes << " bytes";
  // At the bounds, nothing is cut.
  auto whole = convert("DTSTART:20260305T140000Z\nSUMMARY:" + accents.substr(0, kMaxTitleBytes) + "\nLOCATION:" + zoom +
                       std::string(kMaxJoinUrlBytes - zoom.size(), 'p') + "\n")
                   .tmpl;
  ASSERT_TRUE(whole);
  // 1024 bytes are 512 whole characters, and a text exactly at the bound takes the early return
  // without an ellipsis.
  EXPECT_EQ(whole->title, accents.substr(0, kMaxTitleBytes));
  ASSERT_TRUE(whole->join_url);
  EXPECT_EQ(whole->join_url->size(), kMaxJoinUrlBytes);
}

TEST_F(CalendarEventTest, UntilAsDateMeansEndOfThatDayInTheStartZone) {
  auto t = convert("DTSTART;TZID=Europe/Berlin:20260301T100000\nRRULE:FREQ=DAILY;UNTIL=20260331\n").tmpl;
  ASSERT_TRUE(t);
  // 2026-03-31 23:59:59 in Berlin (summer time from March 29) = 21:59:59 UTC.
  auto expected = (date::sys_days{year{2026} / 3 / 31}.time_since_epoch() + std::chrono::hours{21} +
                   std::chrono::minutes{59} + std::chrono::seconds{59}) /
                  std::chrono::milliseconds{1};
  // The limit is the last second of the day, so the 10:00 occurrence on March 31 is still inside
  // it.
  EXPECT_EQ(t->rule->until_ms, expected);
}

TEST_F(CalendarEventTest, ExdatesAndRdates) {
  auto t = convert(
               "DTSTART:20260305T140000Z\n"
               "EXDATE:20260306T140000Z,20260307T140000Z\n"
               "EXDATE:20260308T140000Z/PT1H,bogus\n"
               "RDATE;VALUE=DATE:20260310\n")
               .tmpl;
  ASSERT_TRUE(t);
  // Both EXDATE lines add to one set: the 6th, the 7th and the 8th, whose "/PT1H" is cut off.
  // "bogus" is passed over without losing its neighbours.
  EXPECT_EQ(t->exdates.size(), 3u);
  ASSERT_EQ(t->rdates.size(), 1u);
  // The date form survives although the event itself is timed.
  EXPECT_EQ(t->rdates[0].kind, IcsDateValue::Kind::Date);
}

// A blank SUMMARY counts as a missing one, the first of two SUMMARY lines wins, and an escaped
// comma is read as a plain comma.
TEST_F(CalendarEventTest, TitleTable) {
  EXPECT_EQ(convert("DTSTART:20260305T140000Z\nSUMMARY:   \n").tmpl->title, "(No title)");
  EXPECT_EQ(convert("DTSTART:20260305T140000Z\n").tmpl->title, "(No title)");
  EXPECT_EQ(convert("DTSTART:20260305T140000Z\nSUMMARY:Plan\\, review\nSUMMARY:Other\n").tmpl->title, "Plan, review");
}

TEST_F(CalendarEventTest, AttendeesAreDedupedCappedAndDeclineIsTheOwners) {
  auto t = convert(
               "DTSTART:20260305T140000Z\n"
               "ORGANIZER;CN=Ann:mailto:ann@x.org\n"
               "ATTENDEE;CN=Ann:MAILTO:ANN@X.ORG\n"
               "ATTENDEE:mailto:bob@x.org\n")
               .tmpl;
  // Ann appears as organizer and attendee with addresses that differ only in case and in the
  // spelling of mailto, so she is listed once. Bob has no CN and shows as his address.
  EXPECT_EQ(t->attendees, (std::vector<std::string>{"Ann", "bob@x.org"}));

  std::string many = "DTSTART:20260305T140000Z\n";
  // All 25 addresses differ, so it is the cap of 20 that shortens the list and not the removal of
  // repeats.
  for (int i = 0; i < 25; ++i) many += "ATTENDEE:mailto:p" + std::to_string(i) + "@x.org\n";
  EXPECT_EQ(convert(many).tmpl->attendees.size(), 20u);

  struct Case {
    const char* line;
    std::optional<std::string> owner;
    bool declined;
  } cases[] = {
      {"ATTENDEE;PARTSTAT=DECLINED:mailto:Me@X.org", "me@x.org", true},
      {"ORGANIZER;PARTSTAT=DECLINED:mailto:me@x.org", "me@x.org", false},
      {"ATTENDEE;PARTSTAT=TENTATIVE:mailto:me@x.org", "me@x.org", false},
      {"ATTENDEE;PARTSTAT=ACCEPTED;PARTSTAT=DECLINED:mailto:me@x.org", "me@x.org", false},
      {"ATTENDEE;PARTSTAT=DECLINED:mailto:me@x.org", std::nullopt, false},
  };
  // Only an ATTENDEE line that matches the owner counts, in any letter case. With two PARTSTAT
  // parameters the first decides, and without a known owner nothing is declined.
  for (const auto& c : cases) {
    auto tt = convert(std::string("DTSTART:20260305T140000Z\n") + c.line + "\n", c.owner).tmpl;
    EXPECT_EQ(tt->declined, c.declined) << c.line;
  }
}

TEST_F(CalendarEventTest, InstanceIdsUseTheScheduledStartToTheSecond) {
  EventTemplate t;
  t.uid = "abc";
  EXPECT_EQ(build_instance_event(t, 1'772'719'200'000, 0, 0).id, "abc_2026-03-05T14:00:00Z");
  // Half a second later gives the same id, as the stamp is rounded down to whole seconds. Start
  // and end are 0 in both calls, which shows that the id is built from the id instant alone.
  EXPECT_EQ(build_instance_event(t, 1'772'719'200'500, 0, 0).id, "abc_2026-03-05T14:00:00Z");
}

TEST(CalendarEventJson, KeysInOrderWithNullLink) {
  CalendarEvent e{"id1", "T", 1, 2, false, std::nullopt, {"Ann"}, true};
  // Comparing the dumped text, not parsed objects, is what makes the key order part of the check.
  EXPECT_EQ(to_json(e).dump(),
            R"({"id":"id1","title":"T","start_ms":1,"end_ms":2,"all_day":false,"join_url":null,"attendees":["Ann"],"declined":true})");
}

// Signs and lower case are accepted, and a T with nothing after it does no harm once a day was
// given. M and H without a T, digits without a unit, a missing P and a number beyond int64 all
// give nothing.
TEST(Duration, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {{"PT1H30M", 5'400'000}, {"P1D", 86'400'000}, {"P2W", 1'209'600'000}, {"-PT15M", -900'000},
               {"+pt1m", 60'000},      {"P1M", std::nullopt}, {"P1H", std::nullopt}, {"P", std::nullopt},
               {"PT", std::nullopt},   {"PT5", std::nullopt}, {"1D", std::nullopt}, {"P1DT", 86'400'000},
               {"PT99999999999999999999S", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_ics_duration(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace velto::calendar
