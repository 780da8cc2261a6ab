/*
 * Reads TZID text into a ZoneKind and turns a local date-time plus a ZoneKind into UTC
 * milliseconds. resolve_tzid tries its readings of the text in a fixed order and stores a named
 * zone just after the tz database has accepted the name. local_to_utc_ms does plain arithmetic for
 * Utc and Fixed, while Named and Floating go through in_zone, which deals with clock changes. A
 * floating time gets its zone at conversion, through local_zone, so a new override also affects
 * ZoneKind values resolved earlier. That override is shared between threads under g_local_mu.
 */
#include "notetaker/calendar/time_zones.h"

#include <date/tz.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <mutex>

#include "logging/log.h"
#include "notetaker/calendar/log_target.h"
#include "notetaker/calendar/windows_zones.h"

namespace velto::calendar {
namespace {

std::mutex g_local_mu;
std::string g_local_override;  // guarded by g_local_mu

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    // locate_zone reports an unknown name by throwing; callers here test for null instead and move
    // on to their next choice.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// "(UTC+05:30) Chennai, Kolkata" and the like: Windows display labels.
std::optional<int32_t> utc_offset_label(const std::string& text) {
  // The label starts the text and the rest is ignored: "(UTC+05:30) Chennai" gives 5 * 3600 + 30 *
  // 60 = 19,800. Two digits can also spell 24:00 or more, which the range check below turns down.
  static const re2::RE2 pattern(R"(^\(UTC([+-])(\d{2}):(\d{2})\))");
  std::string sign;
  int hours = 0, minutes = 0;
  if (!re2::RE2::PartialMatch(text, pattern, &sign, &hours, &minutes)) return std::nullopt;
  int32_t offset = hours * 3600 + minutes * 60;
  if (sign == "-") offset = -offset;
  if (offset < -86'399 || offset > 86'399) return std::nullopt;
  return offset;
}

// In New York, 02:30 on 8 March 2026 does not exist, so the second pass looks up 03:30, finds
// UTC-4 and gives 07:30 UTC. A time still inside the gap after that one step gives nothing.
std::optional<int64_t> in_zone(const LocalDateTime& local, const date::time_zone* zone) {
  if (!local.date.ok()) return std::nullopt;
  auto local_s = date::local_seconds(date::local_days(local.date)) + local.time_of_day;
  for (int attempt = 0; attempt < 2; ++attempt) {
    date::local_info info;
    try {
      info = zone->get_info(local_s);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (info.result == date::local_info::unique || info.result == date::local_info::ambiguous) {
      // For a repeated hour, `first` is the offset in force before the change: the earlier instant.
      auto sys = local_s.time_since_epoch() - info.first.offset;
      return std::chrono::duration_cast<std::chrono::milliseconds>(sys).count();
    }
    // Skipped by a clock change: try one hour later, once.
    local_s += std::chrono::hours(1);
  }
  return std::nullopt;
}

}  // namespace

bool is_iana_zone_name(std::string_view name) {
  const auto* zone = find_zone(name);
  // locate_zone also follows links; the name must still be the exact text that was asked for.
  return zone != nullptr;
}

void set_local_zone_name(const std::string& name) {
  std::lock_guard lock(g_local_mu);
  g_local_override = name;
}

const date::time_zone* local_zone() {
  {
    std::lock_guard lock(g_local_mu);
    if (!g_local_override.empty()) {
      if (const auto* z = find_zone(g_local_override)) return z;
    }
  }
  if (const char* tz = getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    // POSIX allows a leading colon in TZ, which is not part of the zone name.
    if (name.front() == ':') name.remove_prefix(1);
    if (const auto* z = find_zone(name)) return z;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return find_zone("UTC");
  }
}

ZoneKind resolve_tzid(std::string_view raw, const TzidLocationMap& locations) {
  auto trimmed = trim_unicode(raw);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  // Trimmed again because blanks may also stand inside the quotes.
  std::string text(trim_unicode(trimmed));
  if (text.empty()) return ZoneKind::floating();
  // The exact spelling goes first, before any lower-casing: "GMT" becomes a named zone, while
  // "gmt" gets as far as the UTC test below.
  if (is_iana_zone_name(text)) return ZoneKind::named(text);
  if (text.front() == '/') {
    // Drops one leading path part at a time, so "/citadel.org/20070227_1/America/New_York" ends at
    // "America/New_York". The longest matching tail wins.
    for (size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', slash + 1)) {
      std::string rest = text.substr(slash + 1);
      if (is_iana_zone_name(rest)) return ZoneKind::named(rest);
    }
  }
  if (auto it = locations.find(text); it != locations.end() && is_iana_zone_name(it->second))
    return ZoneKind::named(it->second);
  std::string lower = ascii_lower(text);
  if (auto iana = windows_zone_to_iana(lower)) return ZoneKind::named(std::string(*iana));
  if (lower == "z" || lower == "gmt") return ZoneKind::utc();
  if (auto offset = utc_offset_label(text)) return ZoneKind::fixed(*offset);
  log::warn(kTarget, "calendar: unknown time zone '{}', falling back to UTC", text);
  return ZoneKind::utc();
}

std::optional<int64_t> local_to_utc_ms(const LocalDateTime& local, const ZoneKind& zone) {
  if (!local.date.ok()) return std::nullopt;
  // Offsets count east of UTC and are therefore subtracted: 09:00 at +19,800 s is 03:30 UTC.
  auto local_ms = [&](int64_t shift_seconds) -> int64_t {
    auto days = date::sys_days(local.date).time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(days + local.time_of_day).count() -
           shift_seconds * 1000;
  };
  switch (zone.kind) {
    case ZoneKind::Kind::Utc:
      return local_ms(0);
    case ZoneKind::Kind::Fixed:
      return local_ms(zone.offset_seconds);
    case ZoneKind::Kind::Named: {
      const auto* z = find_zone(zone.name);
      if (!z) return std::nullopt;
      return in_zone(local, z);
    }
    case ZoneKind::Kind::Floating:
      return floating_to_utc_ms(local);
  }
  return std::nullopt;
}

std::optional<int64_t> floating_to_utc_ms(const LocalDateTime& local) {
  const auto* z = local_zone();
  if (!z) return std::nullopt;
  return in_zone(local, z);
}

}  // namespace velto::calendar
