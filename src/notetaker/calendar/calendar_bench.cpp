// Parsing and expanding a calendar feed at the size limit (5 MB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "notetaker/calendar/calendar_test_feeds.h"
#include "notetaker/calendar/recurrence.h"

namespace {

std::string make_feed(size_t target_bytes) {
  std::string text = "BEGIN:VCALENDAR\nX-WR-CALNAME:me@example.org\n";
  for (int i = 0; text.size() < target_bytes; ++i) {
    text += "BEGIN:VEVENT\nUID:event-" + std::to_string(i) + "@example.org\n";
    text += "SUMMARY:Meeting number " + std::to_string(i) + " about the quarterly plan\n";
    text += "DTSTART;TZID=Europe/Berlin:2025" + std::string(i % 2 ? "03" : "11") + "1" + std::to_string(i % 10) +
            "T" + std::string(i % 3 ? "09" : "14") + "3000\n";
    text += "DURATION:PT45M\n";
    if (i % 4 == 0) text += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR\n";
    if (i % 4 == 1) text += "RRULE:FREQ=MONTHLY;BYDAY=-1FR\n";
    text += "ORGANIZER;CN=Ann Example:mailto:ann@example.org\n";
    text += "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.org\n";
    text += "DESCRIPTION:Agenda and notes. Join: https://acme.zoom.us/j/" + std::to_string(1000000 + i) +
            "?pwd=abc\\nMap: https://maps.example.org/place\n";
    text += "END:VEVENT\n";
  }
  return text + "END:VCALENDAR\n";
}

void BM_ParseAndExpandFeed(benchmark::State& state) {
  const std::string feed = make_feed(5'242'880);
  const int64_t now = 1'772'719'200'000;  // 2026-03-05
  size_t events = 0;
  for (auto _ : state) {
    auto out = velto::calendar::parse_ics(feed, now - 3'600'000, now + 172'800'000);
    events = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["events"] = static_cast<double>(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_ParseAndExpandFeed)->Unit(benchmark::kMillisecond);

// Twenty daily series (a yearly rule on every weekday) that began in `year`, expanded for three
// days of 2026.
std::string series_feed(const std::string& year) {
  std::string text = "BEGIN:VCALENDAR\n";
  for (int i = 0; i < 20; ++i)
    text += "BEGIN:VEVENT\nUID:s" + std::to_string(i) + "\nDTSTART:" + year + "0101T0900" + (i < 10 ? "0" : "") +
            std::to_string(i) + "Z\nDURATION:PT30M\nRRULE:FREQ=YEARLY;BYDAY=MO,TU,WE,TH,FR,SA,SU\nEND:VEVENT\n";
  return text + "END:VCALENDAR\n";
}

// The cost of a window must not grow with the age of the series: reports the time for series
// that began in year 1 as a ratio of the time for series that began this year, both measured
// here (about 1 when the periods before the window are skipped).
void BM_SeriesAgeAgainstRecent(benchmark::State& state) {
  const std::string old_feed = series_feed("0001");
  const std::string new_feed = series_feed("2026");
  const int64_t from = 1'772'409'600'000;  // 2026-03-02
  const int64_t to = from + 3 * 86'400'000LL;
  using Clock = std::chrono::steady_clock;
  Clock::duration old_total{}, new_total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto recent = velto::calendar::parse_ics(new_feed, from, to);
    auto t1 = Clock::now();
    auto ancient = velto::calendar::parse_ics(old_feed, from, to);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(recent);
    benchmark::DoNotOptimize(ancient);
    new_total += t1 - t0;
    old_total += t2 - t1;
  }
  state.counters["year1_over_recent"] =
      std::chrono::duration<double>(old_total).count() / std::chrono::duration<double>(new_total).count();
}
BENCHMARK(BM_SeriesAgeAgainstRecent)->Unit(benchmark::kMillisecond);

// Feeds made to keep the expansion busy, at the size limit: 40,000 daily rules counted from 1900
// that never match (the 30th of February), and rules with every BY part. The whole feed's time,
// once: the bound on a feed's recurrence work is what keeps it short.
std::string hostile_feed(const std::string& start, const std::string& rule, size_t target_bytes) {
  std::string text = "BEGIN:VCALENDAR\n";
  for (int i = 0; text.size() < target_bytes; ++i)
    text += "BEGIN:VEVENT\nUID:h" + std::to_string(i) + "\nDTSTART:" + start + "\nRRULE:" + rule + "\nEND:VEVENT\n";
  return text + "END:VCALENDAR\n";
}

const std::string kEveryByPart =
    ";BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,"
    "26,27,28,29,30,31;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYSETPOS=400";

void BM_HostileRecurrenceFeed(benchmark::State& state, const std::string& start, const std::string& rule,
                              size_t bytes) {
  const std::string feed = hostile_feed(start, rule, bytes);
  const int64_t now = 1'772'719'200'000;  // 2026-03-05
  for (auto _ : state) {
    auto out = velto::calendar::parse_ics(feed, now - 3'600'000, now + 172'800'000);
    benchmark::DoNotOptimize(out);
  }
  state.counters["feed_bytes"] = static_cast<double>(feed.size());
}
BENCHMARK_CAPTURE(BM_HostileRecurrenceFeed, never_matching_daily_4_5MB, std::string("19000101T100000Z"),
                  std::string("FREQ=DAILY;COUNT=999999;BYMONTH=2;BYMONTHDAY=30"), 4'500'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileRecurrenceFeed, daily_every_by_part_300_events, std::string("10000101T100000Z"),
                  "FREQ=DAILY;COUNT=999999" + kEveryByPart, 300 * 300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileRecurrenceFeed, weekly_every_by_part_300_events, std::string("10000101T100000Z"),
                  "FREQ=WEEKLY;COUNT=999999" + kEveryByPart, 300 * 300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileRecurrenceFeed, monthly_every_by_part_300_events, std::string("10000101T100000Z"),
                  "FREQ=MONTHLY;COUNT=999999" + kEveryByPart, 300 * 300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HostileRecurrenceFeed, yearly_every_by_part_300_events, std::string("10000101T100000Z"),
                  "FREQ=YEARLY;COUNT=999999" + kEveryByPart, 300 * 300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Rules of millions of BY entries: one monthly rule of 1.2 million BYMONTHDAY and 0.8 million
// BYDAY entries (4.8 MB), and twenty of 60,000 and 40,000. Reports each feed's time as a ratio
// of the time of the ordinary 5 MB feed above, both measured here: a rule costs what its meaning
// costs, not the product of its lists' lengths.
void BM_ByListFloodAgainstOrdinaryFeed(benchmark::State& state, size_t events, size_t month_days, size_t sundays) {
  std::string flood = "BEGIN:VCALENDAR\n";
  for (size_t i = 0; i < events; ++i) {
    std::string one = velto::calendar::testing::by_list_flood_feed(month_days, sundays, "flood" + std::to_string(i));
    flood += one.substr(one.find("BEGIN:VEVENT"), one.find("END:VCALENDAR") - one.find("BEGIN:VEVENT"));
  }
  flood += "END:VCALENDAR\n";
  const std::string ordinary = make_feed(5'242'880);
  const int64_t now = 1'772'719'200'000;  // 2026-03-05
  using Clock = std::chrono::steady_clock;
  Clock::duration flood_total{}, ordinary_total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = velto::calendar::parse_ics(flood, now - 3'600'000, now + 172'800'000);
    auto t1 = Clock::now();
    auto b = velto::calendar::parse_ics(ordinary, now - 3'600'000, now + 172'800'000);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    flood_total += t1 - t0;
    ordinary_total += t2 - t1;
  }
  state.counters["feed_bytes"] = static_cast<double>(flood.size());
  state.counters["over_ordinary_feed"] =
      std::chrono::duration<double>(flood_total).count() / std::chrono::duration<double>(ordinary_total).count();
}
BENCHMARK_CAPTURE(BM_ByListFloodAgainstOrdinaryFeed, one_rule_of_2M_entries, 1, 1'200'000, 800'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ByListFloodAgainstOrdinaryFeed, twenty_rules_of_100k_entries, 20, 60'000, 40'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
