#pragma once
// Times for the calendar tests.

#include <date/date.h>

#include <chrono>
#include <cstdint>

namespace velto::calendar {

// Milliseconds since the epoch of a UTC date and time of day.
inline int64_t utc_ms(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return (date::sys_days{date::year{y} / m / d}.time_since_epoch() + std::chrono::hours{hh} +
          std::chrono::minutes{mm}) /
         std::chrono::milliseconds{1};
}

}  // namespace velto::calendar
