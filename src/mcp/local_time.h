#pragma once
// Local calendar days and times for the MCP tools, in the process's time zone (TZ).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::mcp {

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// "YYYY-MM-DD" (year with an optional sign, month and day of one or two digits); nothing when
// the text is not a real calendar date.
std::optional<CivilDate> parse_civil_date(std::string_view text);

CivilDate next_day(CivilDate date);

// The instant of local midnight starting the day: the earlier one when the clock shows
// midnight twice, nothing when a clock change skips it.
std::optional<int64_t> local_midnight_ms(CivilDate date);

// The first instant of the local day, even when a clock change skips its midnight. Unlike
// midnight + 24 h this is right on the days the clocks change.
std::optional<int64_t> local_day_start_ms(CivilDate date);

// "%Y-%m-%d %H:%M" and the local UTC offset as "+01:00"; empty for instants out of range.
std::string format_local_time(int64_t epoch_ms);

}  // namespace velto::mcp
