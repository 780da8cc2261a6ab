/*
 * Converts between Unix seconds and calendar fields in one time zone, and turns those fields into
 * day and title texts. A LocalZone carries an untyped pointer to a tz database entry, which both
 * conversions cast back before asking it for offsets. Input outside the supported range,
 * impossible dates and malformed day texts give an empty optional, and an unknown zone name gives
 * an error.
 */
#include "managers/history/local_time.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <chrono>

namespace velto::history {

namespace {

const date::time_zone* tz(const void* z) { return static_cast<const date::time_zone*>(z); }

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the dates a four-digit title can show; a day
// of margin each side leaves room for any zone offset.
constexpr int64_t kMinUnix = -62167219200 + 86400;
constexpr int64_t kMaxUnix = 253402300799 - 86400;

}  // namespace

LocalZone LocalZone::system() {
  try {
    return LocalZone(date::current_zone());
  } catch (const std::exception&) {
    return LocalZone(date::locate_zone("UTC"));
  }
}

Result<LocalZone> LocalZone::named(const std::string& name) {
  try {
    return LocalZone(date::locate_zone(name));
  } catch (const std::exception& e) {
    return make_error(fmt::format("unknown time zone {}: {}", name, e.what()));
  }
}

std::optional<LocalDateTime> LocalZone::to_local(int64_t unix_seconds) const {
  // Checked before any calendar arithmetic, so a value such as INT64_MAX cannot overflow when the
  // zone offset is added.
  if (unix_seconds < kMinUnix || unix_seconds > kMaxUnix) return std::nullopt;
  date::sys_seconds sys{std::chrono::seconds{unix_seconds}};
  auto local = tz(zone_)->to_local(sys);
  // Rounds down, not toward zero, which matters before 1970: one second before the local epoch
  // gives 1969-12-31 with 86399 seconds left, read as 23:59:59.
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  return LocalDateTime{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                       unsigned(hms.hours().count()), unsigned(hms.minutes().count()),
                       unsigned(hms.seconds().count())};
}

std::optional<int64_t> LocalZone::local_midnight(const LocalDate& d) const {
  date::year_month_day ymd{date::year{d.year}, date::month{d.month}, date::day{d.day}};
  // Without this check 30 February would silently become a day in March.
  if (!ymd.ok()) return std::nullopt;
  date::local_seconds midnight{date::local_days{ymd}};
  auto info = tz(zone_)->get_info(midnight);
  // Local minus offset gives UTC. For Havana on 2022-11-06, 1667692800 - (-14400) = 1667707200.
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      // first.offset is the offset in force before any transition: the earlier instant.
      return (midnight - info.first.offset).time_since_epoch().count();
    case date::local_info::nonexistent:
    default:
      return std::nullopt;
  }
}

std::string format_day(const LocalDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::optional<LocalDate> parse_day(const std::string& text) {
  // Exactly YYYY-MM-DD, digits only.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Digits in these places also mean that std::stoi below cannot throw.
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  int y = std::stoi(text.substr(0, 4));
  unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return LocalDate{y, m, d};
}

LocalDate add_days(const LocalDate& d, int days) {
  // Going through a day count makes the carry over month and year ends plain addition. The date
  // passed in must be a real one.
  date::sys_days day{date::year_month_day{date::year{d.year}, date::month{d.month}, date::day{d.day}}};
  date::year_month_day out{day + date::days{days}};
  return LocalDate{int(out.year()), unsigned(out.month()), unsigned(out.day())};
}

std::string format_title(const LocalDateTime& t) {
  static constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};
  // Hours 0 and 12 both show as 12, and 15 shows as 3.
  unsigned hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  // The remainder keeps the index inside the table even for the default month 0.
  return fmt::format("{} {:>2}, {:04} - {:>2}:{:02}{}", kMonths[(t.month - 1) % 12], t.day, t.year, hour12,
                     t.minute, t.hour < 12 ? "AM" : "PM");
}

}  // namespace velto::history
