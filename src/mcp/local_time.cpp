/*
 * Turns calendar dates into instants and instants into text through mktime and localtime_r, so
 * results follow the process's time zone. Both date-to-instant functions rely on
 * earliest_candidate, which proposes readings of 00:00 and has same_local_day convert each one
 * back to confirm it. They differ in whether the clock must show midnight exactly. The date
 * functions other than parse_civil_date take month and day as already valid. Failure is an empty
 * optional or an empty string.
 */
#include "mcp/local_time.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace velto::mcp {
namespace {

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, since it indexes the table directly. February 2024 gives 29, February 1900
// gives 28.
int days_in_month(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Advances s only on success and leaves digits past max_digits for the caller to reject: for the
// day in "2026-11-031" it takes 03 and leaves 1.
std::optional<int64_t> read_number(std::string_view& s, size_t min_digits, size_t max_digits) {
  size_t n = 0;
  while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') ++n;
  if (n < min_digits) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return v;
}

bool same_local_day(time_t t, const CivilDate& date, bool require_midnight) {
  tm local{};
  if (!localtime_r(&t, &local)) return false;
  if (local.tm_year + int64_t{1900} != date.year || local.tm_mon + 1 != date.month || local.tm_mday != date.day) return false;
  return !require_midnight || (local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0);
}

// Local 00:00:00 of the date read with each daylight-saving guess; the valid readings.
std::optional<time_t> earliest_candidate(const CivilDate& date, bool require_midnight) {
  if (date.year < std::numeric_limits<int>::min() + 1900 || date.year > std::numeric_limits<int>::max()) return std::nullopt;
  std::optional<time_t> best;
  for (int isdst : {0, 1, -1}) {
    // mktime rewrites the struct it is given, so each guess starts from a fresh one.
    tm local{};
    local.tm_year = static_cast<int>(date.year - 1900);
    local.tm_mon = date.month - 1;
    local.tm_mday = date.day;
    local.tm_isdst = isdst;
    time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1) && local.tm_year != 69) continue;
    // mktime shifts a time the clock skips instead of failing, so the result may show 01:00 or
    // fall on the day before; reading it back reveals that.
    if (!same_local_day(t, date, require_midnight)) continue;
    if (!best || t < *best) best = t;
  }
  return best;
}

std::optional<int64_t> seconds_to_ms(time_t t) {
  // Checked before multiplying, because the product could overflow int64_t.
  if (t > std::numeric_limits<int64_t>::max() / 1000 || t < std::numeric_limits<int64_t>::min() / 1000) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

}  // namespace

std::optional<CivilDate> parse_civil_date(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto year = read_number(s, 1, 9);
  if (!year || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  auto month = read_number(s, 1, 2);
  if (!month || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  auto day = read_number(s, 1, 2);
  if (!day || !s.empty()) return std::nullopt;
  CivilDate d{negative ? -*year : *year, static_cast<int>(*month), static_cast<int>(*day)};
  // The month is tested before days_in_month runs, which would otherwise index outside its table.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month)) return std::nullopt;
  return d;
}

CivilDate next_day(CivilDate d) {
  if (d.day < days_in_month(d.year, d.month)) return {d.year, d.month, d.day + 1};
  if (d.month < 12) return {d.year, d.month + 1, 1};
  return {d.year + 1, 1, 1};
}

std::optional<int64_t> local_midnight_ms(CivilDate date) {
  auto t = earliest_candidate(date, true);
  if (!t) return std::nullopt;
  return seconds_to_ms(*t);
}

std::optional<int64_t> local_day_start_ms(CivilDate date) {
  auto t = earliest_candidate(date, false);
  if (!t) return std::nullopt;
  // A reading inside the day may still lie after its first instant: walk back to the reading
  // of 00:00 until the second before belongs to the previous day.
  time_t start = *t;
  // From the second of two midnights, the second before reads 00:59:59 on the same day, so 3599 s
  // more come off and the first midnight is reached; the next pass sees the previous day and
  // stops.
  for (int guard = 0; guard < 8; ++guard) {
    time_t prev = start - 1;
    tm local{};
    if (!same_local_day(prev, date, false) || !localtime_r(&prev, &local)) break;
    start = prev - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  }
  *t = start;
  return seconds_to_ms(*t);
}

std::string format_local_time(int64_t epoch_ms) {
  int64_t secs = epoch_ms / 1000;
  if (epoch_ms % 1000 < 0) --secs;  // floor, so times before 1970 keep their minute
  time_t t = static_cast<time_t>(secs);
  tm local{};
  if (!localtime_r(&t, &local)) return {};
  if (local.tm_year + int64_t{1900} > 262143 || local.tm_year + int64_t{1900} < -262144) return {};
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // With the sign already taken, hours and minutes both print positive: -5400 s becomes -01:30.
  if (off < 0) off = -off;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d %c%02ld:%02ld",
                static_cast<long long>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, sign, off / 3600, (off % 3600) / 60);
  return buf;
}

}  // namespace velto::mcp
