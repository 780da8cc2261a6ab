#include "notetaker/calendar/calendar_event.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace velto::calendar {
namespace {

using date::year;

struct Converted {
  std::optional<EventTemplate> tmpl;
  std::vector<std::string> warnings;
};

// Reads one VEVENT written as its property lines.
Converted convert(const std::string& lines, std::optional<std::string> owner = std::nullopt) {
  testing_support::LogCapture logs;
  auto doc = read_ics_document("BEGIN:VEVENT\n" + lines + "END:VEVENT\n");
  Converted c;
  c.tmpl = convert_vevent("uid", doc.events.at(0), doc.tzid_locations, owner);
  c.warnings = logs.messages();
  return c;
}

class CalendarEventTest : public ::testing::Test {
 protected:
  void SetUp() override { set_local_zone_name("Europe/Berlin"); }
  void TearDown() override { set_local_zone_name(""); }
};

TEST_F(CalendarEventTest, StartsThatCannotBeUsedSkipTheEvent) {
  auto none = convert("SUMMARY:x\n");
  EXPECT_FALSE(none.tmpl);
  EXPECT_EQ(none.warnings, std::vector<std::string>{"calendar: event without DTSTART skipped"});
  auto dashed = convert("DTSTART:2026-03-05\n");
  EXPECT_FALSE(dashed.tmpl);
  EXPECT_EQ(dashed.warnings, std::vector<std::string>{"calendar: event with unparseable DTSTART skipped"});
  // 02:30 on the spring-forward day is read as 03:30; a start that stays skipped has no instant.
  EXPECT_TRUE(convert("DTSTART;TZID=Europe/Berlin:20260329T023000\n").tmpl);
}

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

TEST_F(CalendarEventTest, RecurrenceRuleTable) {
  struct Case {
    const char* rrule;
    bool usable;
    std::vector<std::string> warnings;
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

TEST_F(CalendarEventTest, UntilAsDateMeansEndOfThatDayInTheStartZone) {
  auto t = convert("DTSTART;TZID=Europe/Berlin:20260301T100000\nRRULE:FREQ=DAILY;UNTIL=20260331\n").tmpl;
  ASSERT_TRUE(t);
  // 2026-03-31 23:59:59 in Berlin (summer time from March 29) = 21:59:59 UTC.
  auto expected = (date::sys_days{year{2026} / 3 / 31}.time_since_epoch() + std::chrono::hours{21} +
                   std::chrono::minutes{59} + std::chrono::seconds{59}) /
                  std::chrono::milliseconds{1};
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
  EXPECT_EQ(t->exdates.size(), 3u);
  ASSERT_EQ(t->rdates.size(), 1u);
  EXPECT_EQ(t->rdates[0].kind, IcsDateValue::Kind::Date);
}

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
  EXPECT_EQ(t->attendees, (std::vector<std::string>{"Ann", "bob@x.org"}));

  std::string many = "DTSTART:20260305T140000Z\n";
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
  for (const auto& c : cases) {
    auto tt = convert(std::string("DTSTART:20260305T140000Z\n") + c.line + "\n", c.owner).tmpl;
    EXPECT_EQ(tt->declined, c.declined) << c.line;
  }
}

TEST_F(CalendarEventTest, InstanceIdsUseTheScheduledStartToTheSecond) {
  EventTemplate t;
  t.uid = "abc";
  EXPECT_EQ(build_instance_event(t, 1'772'719'200'000, 0, 0).id, "abc_2026-03-05T14:00:00Z");
  EXPECT_EQ(build_instance_event(t, 1'772'719'200'500, 0, 0).id, "abc_2026-03-05T14:00:00Z");
}

TEST(CalendarEventJson, KeysInOrderWithNullLink) {
  CalendarEvent e{"id1", "T", 1, 2, false, std::nullopt, {"Ann"}, true};
  EXPECT_EQ(to_json(e).dump(),
            R"({"id":"id1","title":"T","start_ms":1,"end_ms":2,"all_day":false,"join_url":null,"attendees":["Ann"],"declined":true})");
}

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
