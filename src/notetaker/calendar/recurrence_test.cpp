#include "notetaker/calendar/recurrence.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <thread>

#include "notetaker/calendar/calendar_test_feeds.h"
#include "notetaker/calendar/calendar_test_time.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace velto::calendar {
namespace {

using date::year;

std::string calendar(const std::string& events) { return "BEGIN:VCALENDAR\n" + events + "END:VCALENDAR\n"; }

std::vector<int64_t> starts(const std::vector<CalendarEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.start_ms);
  return out;
}

class RecurrenceTest : public ::testing::Test {
 protected:
  void SetUp() override { set_local_zone_name("Europe/Berlin"); }
  void TearDown() override { set_local_zone_name(""); }
};

struct ReferenceCase {
  const char* dtstart;
  const char* tz;
  const char* rrule;
  std::vector<std::string> exdates, rdates;
  int64_t window_start, window_end;
  // The rule's UNTIL is the start of its last occurrence, which the window holds.
  bool until_on_last = false;
};

// Expansion agrees with python-dateutil's rrule for rules whose DTSTART is itself an occurrence.
TEST_F(RecurrenceTest, AgreesWithDateutilReference) {
  const ReferenceCase cases[] = {
      {"20260320T090000", "Europe/Berlin", "FREQ=DAILY", {}, {}, utc_ms(2026, 3, 25), utc_ms(2026, 4, 2)},
      {"20260105T100000",
       "America/New_York",
       "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR",
       {},
       {},
       utc_ms(2026, 2, 1),
       utc_ms(2026, 4, 30)},
      {"20260113T150000", "UTC", "FREQ=MONTHLY;BYDAY=2TU", {}, {}, utc_ms(2026, 1, 1), utc_ms(2027, 1, 1)},
      {"20260131T080000", "UTC", "FREQ=MONTHLY;BYMONTHDAY=-1", {}, {}, utc_ms(2026, 1, 1), utc_ms(2027, 1, 1)},
      {"20260130T170000",
       "Europe/Berlin",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
       {},
       {},
       utc_ms(2026, 1, 1),
       utc_ms(2027, 1, 1)},
      {"20261126T120000",
       "America/Chicago",
       "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH",
       {},
       {},
       utc_ms(2026, 1, 1),
       utc_ms(2031, 1, 1)},
      {"20240229T090000", "UTC", "FREQ=YEARLY", {}, {}, utc_ms(2024, 1, 1), utc_ms(2037, 1, 1)},
      {"20260301T120000", "UTC", "FREQ=DAILY;COUNT=5", {}, {}, utc_ms(2026, 3, 1), utc_ms(2026, 4, 1)},
      {"20260303T093000",
       "Europe/London",
       "FREQ=WEEKLY;BYDAY=TU,TH;UNTIL=20260401T000000Z",
       {},
       {},
       utc_ms(2026, 3, 1),
       utc_ms(2026, 5, 1)},
      {"20260302T080000",
       "Europe/Paris",
       "FREQ=DAILY;INTERVAL=3",
       {"20260305T080000", "20260311T080000"},
       {"20260306T120000"},
       utc_ms(2026, 3, 1),
       utc_ms(2026, 3, 20)},
      {"20260131T100000", "UTC", "FREQ=MONTHLY", {}, {}, utc_ms(2026, 1, 1), utc_ms(2027, 1, 1)},
      {"20260104T100000",
       "UTC",
       "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,SU;WKST=SU",
       {},
       {},
       utc_ms(2026, 1, 1),
       utc_ms(2026, 3, 1)},
      {"20260115T100000",
       "UTC",
       "FREQ=MONTHLY;BYMONTHDAY=15,-1;BYMONTH=1,6",
       {},
       {},
       utc_ms(2026, 1, 1),
       utc_ms(2028, 1, 1)},
      {"20260101T000000",
       "Australia/Sydney",
       "FREQ=WEEKLY;BYDAY=TH;COUNT=30",
       {},
       {},
       utc_ms(2025, 12, 1),
       utc_ms(2026, 12, 1)},
      // Recurrence examples of RFC 5545, in their own zone and years.
      {"19970902T090000", "America/New_York", "FREQ=DAILY;COUNT=10", {}, {}, utc_ms(1997, 9, 1), utc_ms(1998, 1, 1)},
      {"19970902T090000",
       "America/New_York",
       "FREQ=DAILY;INTERVAL=10;COUNT=5",
       {},
       {},
       utc_ms(1997, 9, 1),
       utc_ms(1998, 1, 1)},
      {"19970902T090000",
       "America/New_York",
       "FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH",
       {},
       {},
       utc_ms(1997, 9, 1),
       utc_ms(1998, 1, 1)},
      {"19970905T090000",
       "America/New_York",
       "FREQ=MONTHLY;COUNT=10;BYDAY=1FR",
       {},
       {},
       utc_ms(1997, 9, 1),
       utc_ms(1999, 1, 1)},
      {"19970922T090000",
       "America/New_York",
       "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO",
       {},
       {},
       utc_ms(1997, 9, 1),
       utc_ms(1999, 1, 1)},
      {"19970313T090000",
       "America/New_York",
       "FREQ=YEARLY;BYMONTH=3;BYDAY=TH",
       {},
       {},
       utc_ms(1997, 1, 1),
       utc_ms(2000, 1, 1)},
      {"19970904T090000",
       "America/New_York",
       "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3",
       {},
       {},
       utc_ms(1997, 9, 1),
       utc_ms(1998, 6, 1)},
      {"19970929T090000",
       "America/New_York",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2",
       {},
       {},
       utc_ms(1997, 9, 1),
       utc_ms(1998, 6, 1)},
      {"19970902T090000",
       "America/New_York",
       "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15",
       {},
       {},
       utc_ms(1997, 9, 1),
       utc_ms(1998, 6, 1)},
      {"19970610T090000",
       "America/New_York",
       "FREQ=YEARLY;COUNT=10;BYMONTH=6,7",
       {},
       {},
       utc_ms(1997, 1, 1),
       utc_ms(2003, 1, 1)},
      // Series that began long before the window: the periods before it are skipped (or only
      // counted, for COUNT), and the window's occurrences must come out as if walked through.
      {"19900104T230000", "Europe/Berlin", "FREQ=DAILY;INTERVAL=7", {}, {}, utc_ms(2026, 3, 1), utc_ms(2026, 4, 15)},
      {"19950103T083000",
       "America/New_York",
       "FREQ=WEEKLY;INTERVAL=3;BYDAY=TU,FR",
       {},
       {},
       utc_ms(2026, 2, 1),
       utc_ms(2026, 5, 1)},
      {"19800125T120000", "UTC", "FREQ=MONTHLY;INTERVAL=5;BYDAY=-1FR", {}, {}, utc_ms(2025, 1, 1), utc_ms(2027, 1, 1)},
      {"19000101T000000",
       "Asia/Tokyo",
       "FREQ=YEARLY;BYDAY=MO,TU,WE,TH,FR,SA,SU",
       {},
       {},
       utc_ms(2026, 3, 1),
       utc_ms(2026, 3, 8)},
      {"19040229T090000", "UTC", "FREQ=YEARLY;INTERVAL=4", {}, {}, utc_ms(2023, 1, 1), utc_ms(2030, 1, 1)},
      // COUNT runs out inside the window: the skipped periods still count.
      {"20000103T100000", "UTC", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=2730", {}, {}, utc_ms(2026, 2, 1), utc_ms(2026, 4, 1)},
      {"19700115T100000",
       "Europe/Berlin",
       "FREQ=MONTHLY;BYMONTHDAY=15,-1;COUNT=1349",
       {},
       {},
       utc_ms(2025, 11, 1),
       utc_ms(2026, 6, 1)},
      // UNTIL exactly at an occurrence's start, in every frequency: that occurrence is the
      // series' last (UNTIL is inclusive), also across a change to summer time.
      {"20260320T090000",
       "Europe/Berlin",
       "FREQ=DAILY;UNTIL=20260329T070000Z",
       {},
       {},
       utc_ms(2026, 3, 25),
       utc_ms(2026, 4, 2),
       true},
      {"20260302T080000",
       "UTC",
       "FREQ=DAILY;INTERVAL=3;UNTIL=20260314T080000Z",
       {},
       {},
       utc_ms(2026, 3, 1),
       utc_ms(2026, 3, 20),
       true},
      {"20260303T093000",
       "Europe/London",
       "FREQ=WEEKLY;BYDAY=TU,TH;UNTIL=20260331T083000Z",
       {},
       {},
       utc_ms(2026, 3, 1),
       utc_ms(2026, 5, 1),
       true},
      {"20260113T150000",
       "UTC",
       "FREQ=MONTHLY;BYDAY=2TU;UNTIL=20260609T150000Z",
       {},
       {},
       utc_ms(2026, 1, 1),
       utc_ms(2027, 1, 1),
       true},
      {"20260131T080000",
       "America/New_York",
       "FREQ=MONTHLY;BYMONTHDAY=-1;UNTIL=20260630T120000Z",
       {},
       {},
       utc_ms(2026, 1, 1),
       utc_ms(2027, 1, 1),
       true},
      {"20261126T120000",
       "America/Chicago",
       "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH;UNTIL=20281123T180000Z",
       {},
       {},
       utc_ms(2026, 1, 1),
       utc_ms(2031, 1, 1),
       true},
      {"20240229T090000",
       "UTC",
       "FREQ=YEARLY;UNTIL=20320229T090000Z",
       {},
       {},
       utc_ms(2024, 1, 1),
       utc_ms(2037, 1, 1),
       true},
  };
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::vector<int64_t>> ours;
  for (const auto& c : cases) {
    std::string ev = std::string("BEGIN:VEVENT\nUID:r\nDTSTART;TZID=") + c.tz + ":" + c.dtstart +
                     "\nDURATION:PT1H\nRRULE:" + c.rrule + "\n";
    for (const auto& x : c.exdates) ev += std::string("EXDATE;TZID=") + c.tz + ":" + x + "\n";
    for (const auto& r : c.rdates) ev += std::string("RDATE;TZID=") + c.tz + ":" + r + "\n";
    ev += "END:VEVENT\n";
    ours.push_back(starts(parse_ics(calendar(ev), c.window_start, c.window_end)));
    input.push_back({{"dtstart", c.dtstart}, {"tz", c.tz}, {"rrule", c.rrule}, {"exdates", c.exdates},
                     {"rdates", c.rdates}, {"duration_ms", 3'600'000},
                     {"window", {c.window_start, c.window_end}}});
  }
  testing_support::ProcessOptions options;
  options.stdin_text = input.dump();
  auto r = testing_support::run_process(
      {"/usr/bin/python3", std::string(CALENDAR_TEST_DIR) + "/recurrence_reference.py"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto reference = nlohmann::json::parse(r.out);
  ASSERT_EQ(reference.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(reference[i]["dtstart_matches"].get<bool>()) << "case must start on an occurrence: " << cases[i].rrule;
    EXPECT_EQ(ours[i], reference[i]["starts"].get<std::vector<int64_t>>()) << cases[i].rrule;
    EXPECT_FALSE(ours[i].empty()) << cases[i].rrule;
    if (cases[i].until_on_last) {
      // The UNTIL value read from the rule's text here, not from the reader's parse.
      const std::string rule = cases[i].rrule;
      const std::string until = rule.substr(rule.find("UNTIL=") + 6, 16);
      const int64_t until_ms =
          utc_ms(std::stoi(until.substr(0, 4)), std::stoul(until.substr(4, 2)), std::stoul(until.substr(6, 2)),
                 std::stoi(until.substr(9, 2)), std::stoi(until.substr(11, 2)));
      ASSERT_FALSE(ours[i].empty());
      EXPECT_EQ(ours[i].back(), until_ms) << "the occurrence at UNTIL is the last: " << rule;
      EXPECT_EQ(reference[i]["starts"].back().get<int64_t>(), until_ms) << rule;
    }
  }
}

// The iCalendar object examples of RFC 5545: folded lines, escapes, a VTIMEZONE with its own
// rules (ignored in favour of the named zone) and an event in that zone.
TEST_F(RecurrenceTest, RfcExampleObjectsParse) {
  auto conference = parse_ics(
      "BEGIN:VCALENDAR\r\nPRODID:-//xyz Corp//NONSGML PDA Calendar Version 1.0//EN\r\nVERSION:2.0\r\n"
      "BEGIN:VEVENT\r\nDTSTAMP:19960704T120000Z\r\nUID:uid1@example.com\r\n"
      "ORGANIZER:mailto:jsmith@example.com\r\nDTSTART:19960918T143000Z\r\nDTEND:19960920T220000Z\r\n"
      "STATUS:CONFIRMED\r\nCATEGORIES:CONFERENCE\r\nSUMMARY:Networld+Interop Conference\r\n"
      "DESCRIPTION:Networld+Interop Conference\r\n  and Exhibit\\nAtlanta World Congress Center\\n\r\n"
      " Atlanta\\, Georgia\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      utc_ms(1996, 9, 1), utc_ms(1996, 10, 1));
  ASSERT_EQ(conference.size(), 1u);
  EXPECT_EQ(conference[0].id, "uid1@example.com_1996-09-18T14:30:00Z");
  EXPECT_EQ(conference[0].title, "Networld+Interop Conference");
  EXPECT_EQ(conference[0].end_ms, utc_ms(1996, 9, 20, 22));
  EXPECT_EQ(conference[0].attendees, std::vector<std::string>{"jsmith@example.com"});

  auto zoned = parse_ics(
      "BEGIN:VCALENDAR\nPRODID:-//RDU Software//NONSGML HandCal//EN\nVERSION:2.0\n"
      "BEGIN:VTIMEZONE\nTZID:America/New_York\nBEGIN:STANDARD\nDTSTART:19981025T020000\n"
      "TZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nTZNAME:EST\nEND:STANDARD\nBEGIN:DAYLIGHT\n"
      "DTSTART:19990404T020000\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nTZNAME:EDT\nEND:DAYLIGHT\n"
      "END:VTIMEZONE\nBEGIN:VEVENT\nDTSTAMP:19980309T231000Z\nUID:guid-1.example.com\n"
      "ORGANIZER;ROLE=CHAIR:mailto:mrbig@example.com\n"
      "ATTENDEE;RSVP=TRUE;ROLE=REQ-PARTICIPANT;CUTYPE=GROUP:mailto:employee-A@example.com\n"
      "DESCRIPTION:Project XYZ Review Meeting\nCATEGORIES:MEETING\nCLASS:PUBLIC\n"
      "CREATED:19980309T130000Z\nSUMMARY:XYZ Project Review\n"
      "DTSTART;TZID=America/New_York:19980312T083000\nDTEND;TZID=America/New_York:19980312T093000\n"
      "LOCATION:1CP Conference Room 4350\nEND:VEVENT\nEND:VCALENDAR\n",
      utc_ms(1998, 3, 1), utc_ms(1998, 4, 1));
  ASSERT_EQ(zoned.size(), 1u);
  EXPECT_EQ(zoned[0].start_ms, utc_ms(1998, 3, 12, 13, 30));
  EXPECT_EQ(zoned[0].end_ms - zoned[0].start_ms, 3'600'000);
  EXPECT_EQ(zoned[0].attendees, (std::vector<std::string>{"mrbig@example.com", "employee-A@example.com"}));
  EXPECT_FALSE(zoned[0].join_url);
}

TEST_F(RecurrenceTest, LongRunningWeeklySeriesOnlyYieldsTheWindow) {
  auto now = utc_ms(2026, 3, 4, 9);  // a Wednesday
  auto events = parse_ics(calendar("BEGIN:VEVENT\nUID:w\nDTSTART:20240101T100000Z\nDTEND:20240101T103000Z\n"
                                   "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\nEND:VEVENT\n"),
                          now - 3'600'000, now + 48 * 3'600'000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, "w_2026-03-04T10:00:00Z");
  EXPECT_EQ(events[0].end_ms - events[0].start_ms, 1'800'000);
}

TEST_F(RecurrenceTest, CountIncludesTheEventsOwnStart) {
  auto now = utc_ms(2026, 3, 4, 9);
  auto events = parse_ics(
      calendar("BEGIN:VEVENT\nUID:c\nDTSTART:20260303T100000Z\nRRULE:FREQ=DAILY;COUNT=3\nEND:VEVENT\n"),
      now - 3'600'000, now + 48 * 3'600'000);
  EXPECT_EQ(starts(events), (std::vector<int64_t>{utc_ms(2026, 3, 4, 10), utc_ms(2026, 3, 5, 10)}));
}

TEST_F(RecurrenceTest, StartOutsideTheRuleStillOccurs) {
  // DTSTART on a Tuesday, rule on Mondays.
  auto events = parse_ics(
      calendar("BEGIN:VEVENT\nUID:t\nDTSTART:20260303T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=2\nEND:VEVENT\n"),
      utc_ms(2026, 3, 1), utc_ms(2026, 4, 1));
  EXPECT_EQ(starts(events), (std::vector<int64_t>{utc_ms(2026, 3, 3, 10), utc_ms(2026, 3, 9, 10)}));
}

// A feed with more occurrences in the window than one feed may give keeps the first ones in
// calendar order, whichever events they come from, and says so; one at the bound is whole.
TEST_F(RecurrenceTest, OccurrencesOfOneFeedAreBounded) {
  for (const size_t events : {kMaxEventsPerFeed / 4, kMaxEventsPerFeed / 4 + 1, kMaxEventsPerFeed * 3 / 5}) {
    SCOPED_TRACE(events);
    std::string body;
    // Listed latest first, so the kept ones are not simply those read first.
    for (size_t i = events; i-- > 0;)
      body += fmt::format("BEGIN:VEVENT\nUID:e{}\nDTSTART:20260301T{:02}{:02}{:02}Z\nRRULE:FREQ=DAILY\nEND:VEVENT\n", i,
                          8 + i / 3600, i / 60 % 60, i % 60);
    testing_support::LogCapture logs;
    // Four days: four occurrences of each event.
    auto got = parse_ics(calendar(body), utc_ms(2026, 3, 1), utc_ms(2026, 3, 5));
    const size_t all = events * 4;
    ASSERT_EQ(got.size(), std::min(all, kMaxEventsPerFeed));
    for (size_t k = 0; k < got.size(); ++k) {
      const size_t day = k / events, i = k % events;
      ASSERT_EQ(got[k].start_ms, utc_ms(2026, 3, 1 + static_cast<unsigned>(day), 8) + static_cast<int64_t>(i) * 1000) << k;
    }
    EXPECT_EQ(logs.contains("feed has more than 5000 events in the window; keeping the first 5000"),
              all > kMaxEventsPerFeed);
  }
}

TEST_F(RecurrenceTest, ExclusionsAndOverrides) {
  testing_support::LogCapture logs;
  auto events = parse_ics(calendar(
                              "BEGIN:VEVENT\nUID:s\nSUMMARY:Standup\nDTSTART:20260302T090000Z\nDURATION:PT15M\n"
                              "RRULE:FREQ=DAILY;COUNT=6\nEXDATE;VALUE=DATE:20260303\nEXDATE:20260304T090000Z\nEND:VEVENT\n"
                              "BEGIN:VEVENT\nUID:s\nSUMMARY:Standup moved\nRECURRENCE-ID:20260305T090000Z\n"
                              "DTSTART:20260305T110000Z\nDURATION:PT15M\nEND:VEVENT\n"
                              "BEGIN:VEVENT\nUID:s\nSTATUS:CANCELLED\nRECURRENCE-ID:20260306T090000Z\n"
                              "DTSTART:20260306T090000Z\nEND:VEVENT\n"
                              "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:yesterday\nDTSTART:20260307T120000Z\nEND:VEVENT\n"
                              "BEGIN:VEVENT\nUID:orphan\nRECURRENCE-ID:20260310T090000Z\nDTSTART:20260310T100000Z\n"
                              "END:VEVENT\n"),
                          utc_ms(2026, 3, 1), utc_ms(2026, 3, 31));
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  // March 3 survives: a DATE exclusion is local midnight, not the 09:00 occurrence.
  EXPECT_EQ(ids, (std::vector<std::string>{"s_2026-03-02T09:00:00Z", "s_2026-03-03T09:00:00Z",
                                           "s_2026-03-05T09:00:00Z", "s_2026-03-07T09:00:00Z",
                                           "orphan_2026-03-10T09:00:00Z"}));
  EXPECT_EQ(events[2].title, "Standup moved");
  EXPECT_EQ(events[2].start_ms, utc_ms(2026, 3, 5, 11));
  EXPECT_TRUE(logs.contains("calendar: skipping override with bad RECURRENCE-ID"));
}

TEST_F(RecurrenceTest, WindowEdgesAndDuplicates) {
  auto w0 = utc_ms(2026, 3, 2, 10);
  auto events = parse_ics(calendar("BEGIN:VEVENT\nUID:ends-at-start\nDTSTART:20260302T090000Z\nDTEND:20260302T100000Z\n"
                                   "END:VEVENT\n"
                                   "BEGIN:VEVENT\nUID:zero\nDTSTART:20260302T100000Z\nDURATION:PT0S\nEND:VEVENT\n"
                                   "BEGIN:VEVENT\nUID:rd\nDTSTART:20260301T120000Z\nRDATE:20260303T120000Z\n"
                                   "RDATE:20260303T120000Z\nEND:VEVENT\n"),
                          w0, w0 + 7 * 86'400'000LL);
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  // A zero-length DURATION is read as the 30-minute default, and it starts inside the window.
  EXPECT_EQ(ids, (std::vector<std::string>{"zero_2026-03-02T10:00:00Z", "rd_2026-03-03T12:00:00Z"}));
}

TEST_F(RecurrenceTest, OccurrencesThatStartedBeforeTheWindowAndLastIntoItAreKept) {
  // Yearly, 400 days long: the 2025 occurrence still runs in January 2026.
  auto events = parse_ics(
      calendar("BEGIN:VEVENT\nUID:long\nDTSTART;VALUE=DATE:19900110\nDTEND;VALUE=DATE:19910214\n"
               "RRULE:FREQ=YEARLY\nEND:VEVENT\n"
               "BEGIN:VEVENT\nUID:timed\nDTSTART:19900110T100000Z\nDURATION:P400D\nRRULE:FREQ=YEARLY\nEND:VEVENT\n"),
      utc_ms(2026, 1, 5), utc_ms(2026, 1, 6));
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"long_2025-01-09T23:00:00Z", "timed_2025-01-10T10:00:00Z"}));
}

// A feed of events that began in year 1 and recur every day of every year: expanding it costs
// what its window costs, not two thousand years of dates (the server answers nothing meanwhile).
TEST_F(RecurrenceTest, SeriesFromYearOneYieldTheWindowsDays) {
  std::string feed;
  for (int i = 0; i < 20; ++i)
    feed += "BEGIN:VEVENT\nUID:y" + std::to_string(i) +
            "\nDTSTART:00010101T0900" + (i < 10 ? "0" : "") + std::to_string(i) +
            "Z\nDURATION:PT30M\nRRULE:FREQ=YEARLY;BYDAY=MO,TU,WE,TH,FR,SA,SU\nEND:VEVENT\n";
  auto events = parse_ics(calendar(feed), utc_ms(2026, 3, 2), utc_ms(2026, 3, 5));
  ASSERT_EQ(events.size(), 60u);
  EXPECT_EQ(events.front().id, "y0_2026-03-02T09:00:00Z");
  EXPECT_EQ(events.back().id, "y19_2026-03-04T09:00:19Z");
}

TEST_F(RecurrenceTest, BoundsOnPeriodsAndInstances) {
  // 600 years before the window: the period budget runs out first.
  auto none = parse_ics(calendar("BEGIN:VEVENT\nUID:old\nDTSTART:14260101T100000Z\nRRULE:FREQ=DAILY\nEND:VEVENT\n"),
                        utc_ms(2026, 1, 1), utc_ms(2026, 2, 1));
  EXPECT_TRUE(none.empty());
  // A daily series over two years has more than 500 occurrences; the 500 earliest are kept.
  std::string ev = "BEGIN:VEVENT\nUID:many\nDTSTART:20260301T000000Z\nRRULE:FREQ=DAILY\nEND:VEVENT\n";
  auto many = parse_ics(calendar(ev), utc_ms(2026, 1, 1), utc_ms(2028, 1, 1));
  ASSERT_EQ(many.size(), 500u);
  EXPECT_EQ(many.front().start_ms, utc_ms(2026, 3, 1));
  EXPECT_EQ(many.back().start_ms, utc_ms(2026, 3, 1) + 499LL * 86'400'000);
}

// The recurrence work of a feed is bounded as a whole: ten daily series counted from 2000 need
// some 19,000 steps each to reach March 2026. Under a bound of 100,000 for the feed each gets a
// tenth of it, runs out before the window and yields nothing there (a warning says so), while a
// cheap weekly series after them still gets its part; under the feed's real bound all of them
// come.
TEST_F(RecurrenceTest, TheWorkOfAFeedIsBoundedAsAWhole) {
  std::string feed;
  for (int i = 0; i < 10; ++i)
    feed += fmt::format(
        "BEGIN:VEVENT\nUID:counted{}\nDTSTART:20000101T10{:02}00Z\nRRULE:FREQ=DAILY;COUNT=999999\n"
        "END:VEVENT\n",
        i, i);
  feed += "BEGIN:VEVENT\nUID:weekly\nDTSTART:20000103T090000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR\nEND:VEVENT\n";
  const int64_t from = utc_ms(2026, 3, 2), to = utc_ms(2026, 3, 6);  // Monday to Thursday
  auto ids_of = [](const std::vector<CalendarEvent>& events) {
    std::set<std::string> uids;
    for (const auto& e : events) uids.insert(e.id.substr(0, e.id.find('_')));
    return uids;
  };
  {
    testing_support::LogCapture logs;
    auto bounded = parse_ics(calendar(feed), from, to, {.max_recurrence_work = 100'000});
    EXPECT_EQ(ids_of(bounded), std::set<std::string>{"weekly"});
    EXPECT_EQ(bounded.size(), 4u);
    EXPECT_TRUE(
        logs.contains("calendar: the feed's recurrence rules take more than 100000 steps to expand; some "
                      "events are left out"));
  }
  testing_support::LogCapture logs;
  auto whole = parse_ics(calendar(feed), from, to);
  EXPECT_EQ(whole.size(), 44u);
  EXPECT_EQ(ids_of(whole).size(), 11u);
  EXPECT_FALSE(logs.contains("recurrence rules take more than"));
}

// Rules that never match (the 30th of February, counted from 1900: some 46,000 steps each) cost
// their share of the bound and no more: an event listed after hundreds of them, which needs some
// 900 steps, and one before them still come.
TEST_F(RecurrenceTest, RulesThatNeverMatchLeaveTheOtherEventsTheirShare) {
  std::string feed = "BEGIN:VEVENT\nUID:first\nDTSTART:20260303T080000Z\nRRULE:FREQ=DAILY;COUNT=3\nEND:VEVENT\n";
  for (int i = 0; i < 200; ++i)
    feed += fmt::format(
        "BEGIN:VEVENT\nUID:never{}\nDTSTART:19000101T100000Z\n"
        "RRULE:FREQ=DAILY;COUNT=999999;BYMONTH=2;BYMONTHDAY=30\nEND:VEVENT\n",
        i);
  feed += "BEGIN:VEVENT\nUID:last\nDTSTART:20250101T120000Z\nRRULE:FREQ=DAILY;COUNT=1000\nEND:VEVENT\n";
  testing_support::LogCapture logs;
  auto events = parse_ics(calendar(feed), utc_ms(2026, 3, 3), utc_ms(2026, 3, 5), {.max_recurrence_work = 400'000});
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"first_2026-03-03T08:00:00Z", "last_2026-03-03T12:00:00Z",
                                           "first_2026-03-04T08:00:00Z", "last_2026-03-04T12:00:00Z"}));
  EXPECT_TRUE(logs.contains("recurrence rules take more than 400000 steps"));
}

TEST_F(RecurrenceTest, TwoOverridesForOneSlotKeepTheOneThatSortsFirst) {
  auto events = parse_ics(calendar("BEGIN:VEVENT\nUID:o\nRECURRENCE-ID:20260305T090000Z\nSUMMARY:B\n"
                                   "DTSTART:20260305T100000Z\nEND:VEVENT\n"
                                   "BEGIN:VEVENT\nUID:o\nRECURRENCE-ID:20260305T090000Z\nSUMMARY:A\n"
                                   "DTSTART:20260305T100000Z\nEND:VEVENT\n"),
                          utc_ms(2026, 3, 1), utc_ms(2026, 3, 31));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "A");
}

TEST_F(RecurrenceTest, MalformedFeedsKeepWhatCanBeRead) {
  const std::string good = "BEGIN:VEVENT\nUID:ok\nDTSTART:20260305T100000Z\nEND:VEVENT\n";
  struct Case {
    const char* what;
    std::string text;
    size_t events;
  } cases[] = {
      {"truncated inside an event", calendar(good) + "BEGIN:VEVENT\nUID:cut\nDTSTART:2026030", 1},
      {"one huge line", calendar(good + "BEGIN:VEVENT\nUID:big\nDTSTART:20260306T100000Z\nDESCRIPTION:" +
                                 std::string(2'000'000, 'x') + "\nEND:VEVENT\n"),
       2},
      {"bad dates", calendar(good + "BEGIN:VEVENT\nUID:bad\nDTSTART:20261399T250000Z\nEND:VEVENT\n"), 1},
      {"only continuation lines", " a\n b\n\tc\n", 0},
      {"binary noise", std::string("\0\xff\xfe:;\"\n", 8) + calendar(good), 1},
  };
  testing_support::LogCapture logs;
  for (const auto& c : cases)
    EXPECT_EQ(parse_ics(c.text, utc_ms(2026, 3, 1), utc_ms(2026, 4, 1)).size(), c.events) << c.what;
  EXPECT_TRUE(logs.contains("calendar: event with unparseable DTSTART skipped"));
}

// A rule whose every period is costly (each weekday with each ordinal, in every month of the
// year: some 280,000 steps a year) takes its share of the feed's bound and no more, the work
// inside a period counted as it goes: the daily series after it still gets the rest, where a
// bound counted only once a period was done let the first year take it all.
TEST_F(RecurrenceTest, TheWorkInsideAPeriodCountsAgainstTheBound) {
  std::string by_day;
  for (int o = 1; o <= 53; ++o)
    for (const char* d : {"MO", "TU", "WE", "TH", "FR", "SA", "SU"}) by_day += fmt::format("{}{},-{}{},", o, d, o, d);
  by_day.pop_back();
  const std::string feed = calendar(
      "BEGIN:VEVENT\nUID:costly\nDTSTART:20260101T080000Z\nRRULE:FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;"
      "BYDAY=" +
      by_day +
      "\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:daily\nDTSTART:20260301T090000Z\nRRULE:FREQ=DAILY\nEND:VEVENT\n");
  testing_support::LogCapture logs;
  auto events = parse_ics(feed, utc_ms(2026, 3, 2), utc_ms(2026, 3, 5), {.max_recurrence_work = 100'000});
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"daily_2026-03-02T09:00:00Z", "daily_2026-03-03T09:00:00Z",
                                           "daily_2026-03-04T09:00:00Z"}));
  EXPECT_TRUE(logs.contains("recurrence rules take more than 100000 steps"));
}

// Rules of millions of BY entries (4.8 MB of them in one feed) cost what their meaning costs and
// give what their meaning gives: the same occurrences as the rule written once, with ordinals no
// day has and positions no period reaches standing for nothing more than one of them does.
TEST_F(RecurrenceTest, RepeatedRuleEntriesGiveWhatTheRuleWrittenOnceGives) {
  auto rule_of = [](const std::string& feed) {
    const size_t at = feed.find("RRULE:") + 6;
    return feed.substr(at, feed.find('\r', at) - at);
  };
  std::string ordinals, positions;
  for (int o = 54; o < 60'000; ++o) ordinals += fmt::format("{}MO,-{}TU,", o, o);
  for (int p = 367; p < 60'000; ++p) positions += fmt::format("{},-{},", p, p);
  struct Case {
    const char* what;
    const char* dtstart;
    std::string flooded, once;
    size_t at_least;  // occurrences of the rule written once in 2026
  };
  const Case cases[] = {
      {"a monthly rule of 1.2 million days of the month and 0.8 million Sundays", "20200105T090000Z",
       rule_of(testing::by_list_flood_feed(1'200'000, 800'000)), "FREQ=MONTHLY;BYMONTHDAY=1,2,3,4,5,6,7,8,9;BYDAY=SU",
       16},
      {"ordinals no day has, filtering days of the month by weekday", "20260302T090000Z",
       "FREQ=MONTHLY;BYMONTHDAY=1,2,3,30;BYDAY=" + ordinals + "FR", "FREQ=MONTHLY;BYMONTHDAY=1,2,3,30;BYDAY=MO,TU,FR",
       10},
      {"ordinals no day has, picking days", "20260105T090000Z", "FREQ=YEARLY;BYDAY=" + ordinals + "1MO,-1MO",
       "FREQ=YEARLY;BYDAY=1MO,-1MO", 2},
      {"ordinals in a weekly rule", "20260302T090000Z", "FREQ=WEEKLY;BYDAY=" + ordinals + "FR",
       "FREQ=WEEKLY;BYDAY=MO,TU,FR", 100},
      {"positions no month reaches", "20260130T170000Z",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=" + positions + "-1",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", 12},
      {"only positions no month reaches", "20260105T090000Z", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=" + positions + "400",
       "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=400", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto expand = [&](const std::string& rule) {
      return starts(parse_ics(calendar(std::string("BEGIN:VEVENT\nUID:r\nDTSTART:") + c.dtstart +
                                       "\nDURATION:PT30M\nRRULE:" + rule + "\nEND:VEVENT\n"),
                              utc_ms(2026, 1, 1), utc_ms(2027, 1, 1)));
    };
    testing_support::LogCapture logs;
    const auto once = expand(c.once);
    EXPECT_EQ(expand(c.flooded), once);
    EXPECT_FALSE(logs.contains("recurrence rules take more than"));
    EXPECT_GE(once.size(), c.at_least);
  }
  // The first: the Sundays among the first nine days of each month of 2026.
  const auto sundays =
      starts(parse_ics(testing::by_list_flood_feed(1'200'000, 800'000), utc_ms(2026, 1, 1), utc_ms(2027, 1, 1)));
  ASSERT_EQ(sundays.size(), 16u);
  EXPECT_EQ(sundays.front(), utc_ms(2026, 1, 4, 9));
  EXPECT_EQ(sundays.back(), utc_ms(2026, 12, 6, 9));
}

// A stop request ends the expansion: before it begins, nothing is read; asked for from another
// thread while a rule would expand for hours (no bound on the work), it ends there too.
TEST_F(RecurrenceTest, AStopRequestEndsTheExpansion) {
  std::string by_day;
  for (int o = 1; o <= 53; ++o)
    for (const char* d : {"MO", "TU", "WE", "TH", "FR", "SA", "SU"}) by_day += fmt::format("{}{},-{}{},", o, d, o, d);
  by_day.pop_back();
  std::string endless;
  for (int i = 0; i < 50; ++i)
    endless += fmt::format(
        "BEGIN:VEVENT\nUID:e{}\nDTSTART:00010101T080000Z\nRRULE:FREQ=YEARLY;COUNT=4000000000;"
        "BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYDAY={}\nEND:VEVENT\n",
        i, by_day);
  const FeedLimits unbounded{.max_recurrence_work = std::numeric_limits<int64_t>::max()};
  std::stop_source before;
  before.request_stop();
  EXPECT_TRUE(parse_ics(calendar("BEGIN:VEVENT\nUID:a\nDTSTART:20260302T090000Z\nEND:VEVENT\n"), utc_ms(2026, 3, 1),
                        utc_ms(2026, 3, 5), before.get_token())
                  .empty());
  std::stop_source during;
  std::vector<CalendarEvent> got{CalendarEvent{}};
  std::thread expansion([&] {
    got = parse_ics(calendar(endless), utc_ms(2026, 3, 1), utc_ms(2026, 3, 5), unbounded, during.get_token());
  });
  during.request_stop();
  expansion.join();
  EXPECT_TRUE(got.empty());
}

// Texts that every occurrence would carry are bounded where they are read (a UID past its bound
// skips its event), and a feed's occurrences together hold at most so many bytes: the first ones
// in calendar order that fit.
TEST_F(RecurrenceTest, WhatAFeedsOccurrencesHoldIsBounded) {
  std::string rdates;
  for (int i = 1; i <= 498; ++i)
    rdates += fmt::format("{}2026030{}T{:02}{:02}00Z", i > 1 ? "," : "", 2 + i / 240, i % 240 / 10, i % 10 * 6);
  {
    // The 4 MB event: a 2 MB UID, a 2 MB title, 499 occurrences. Skipped for its UID, and the
    // feed's other event stays.
    std::string feed = testing::long_texts_feed(2'000'000, 2'000'000, "20260302T000000Z", rdates);
    feed.insert(feed.rfind("END:VCALENDAR"), "BEGIN:VEVENT\r\nUID:plain\r\nDTSTART:20260303T100000Z\r\nEND:VEVENT\r\n");
    testing_support::LogCapture logs;
    auto events = parse_ics(feed, utc_ms(2026, 3, 1), utc_ms(2026, 3, 6));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, "plain_2026-03-03T10:00:00Z");
    EXPECT_TRUE(logs.contains("calendar: skipped 1 event(s) with a UID longer than 1024 bytes"));
  }
  {
    // A UID at its bound and a 2 MB title: 499 occurrences, each with the title cut to its bound.
    auto events = parse_ics(testing::long_texts_feed(kMaxUidBytes, 2'000'000, "20260302T000000Z", rdates),
                            utc_ms(2026, 3, 1), utc_ms(2026, 3, 6));
    ASSERT_EQ(events.size(), 499u);
    size_t bytes = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e.id.size(), kMaxUidBytes + 21);
      EXPECT_EQ(e.title.size(), kMaxTitleBytes - 1);
      bytes += e.id.size() + e.title.size();
    }
    EXPECT_LT(bytes, 1'100'000u);
    EXPECT_EQ(events[1].start_ms - events[0].start_ms, 6 * 60'000);
  }
  {
    // Under a bound of 100 kB the first occurrences that fit, in calendar order, and a warning.
    testing_support::LogCapture logs;
    auto events = parse_ics(testing::long_texts_feed(100, 2'000'000, "20260302T000000Z", rdates), utc_ms(2026, 3, 1),
                            utc_ms(2026, 3, 6), {.max_event_bytes = 100'000});
    const size_t each = sizeof(CalendarEvent) + 121 + kMaxTitleBytes - 1;
    ASSERT_EQ(events.size(), 100'000 / each);
    EXPECT_EQ(events.front().start_ms, utc_ms(2026, 3, 2));
    for (size_t k = 1; k < events.size(); ++k) EXPECT_EQ(events[k].start_ms - events[k - 1].start_ms, 6 * 60'000);
    EXPECT_TRUE(logs.contains(fmt::format(
        "calendar: the feed's events in the window hold more than 100000 bytes; keeping the first {}", events.size())));
  }
}

TEST_F(RecurrenceTest, EmptyWindowReadsNothing) {
  EXPECT_TRUE(parse_ics("BEGIN:VEVENT\nDTSTART:20260305T100000Z\nEND:VEVENT\n", 10, 10).empty());
}

TEST(SortAndDedupe, OrdersByStartEndTitleIdAndKeepsFirstId) {
  std::vector<CalendarEvent> in = {{"b", "T", 5, 6, false, std::nullopt, {}, false},
                                   {"a", "Z", 1, 3, false, std::nullopt, {}, false},
                                   {"c", "A", 1, 3, false, std::nullopt, {}, false},
                                   {"b", "T", 5, 6, false, "https://first", {}, false}};
  in[3].join_url = "second";
  auto out = sort_and_dedupe_events(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "c");
  EXPECT_EQ(out[1].id, "a");
  EXPECT_EQ(out[2].join_url, std::nullopt);  // the first copy of "b" wins
}

}  // namespace
}  // namespace velto::calendar
