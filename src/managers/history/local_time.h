#pragma once
// Local calendar time for the history: titles, statistics days and the start of today follow
// one time zone, the system's unless a caller (a test) pins another.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utils/result.h"

namespace velto::history {

struct LocalDateTime {
  int year = 0;
  unsigned month = 0;  // 1..12
  unsigned day = 0;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

struct LocalDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  friend auto operator<=>(const LocalDate&, const LocalDate&) = default;
};

class LocalZone {
 public:
  // The system's zone; UTC when it cannot be determined.
  static LocalZone system();
  // A zone of the tz database by name ("Europe/Berlin"), or an error naming it.
  static Result<LocalZone> named(const std::string& name);

  // Local wall time of a Unix time; none outside the years 0..9999.
  std::optional<LocalDateTime> to_local(int64_t unix_seconds) const;
  // Unix time of the local midnight that starts the date: the earlier instant when midnight
  // occurs twice, none when it does not exist (a daylight-saving gap).
  std::optional<int64_t> local_midnight(const LocalDate& date) const;

 private:
  explicit LocalZone(const void* zone) : zone_(zone) {}
  const void* zone_;  // a date::time_zone from the process-wide tz database; never owned
};

// Current Unix time in seconds; injectable so tests control "now".

// "%Y-%m-%d".
std::string format_day(const LocalDate& date);
// Strict "%Y-%m-%d" of a real calendar date ("2026-02-30" is refused).
std::optional<LocalDate> parse_day(const std::string& text);
// The calendar date before or after, across month and year ends.
LocalDate add_days(const LocalDate& date, int days);
// "%B %e, %Y - %l:%M%p": "July  5, 2026 -  3:07PM".
std::string format_title(const LocalDateTime& t);

}  // namespace velto::history
