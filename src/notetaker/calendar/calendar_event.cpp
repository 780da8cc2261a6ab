/*
 * Turns the text of one VEVENT into an EventTemplate and stamps CalendarEvents out of such a
 * template. convert_vevent drives the reading: it settles the start first, because the length, the
 * all-day form and the zone of a local UNTIL depend on it, then reads the rule, the extra and
 * excluded dates, and the texts. The value readers it calls report bad input as an empty optional
 * or an Invalid value, and the caller decides whether that drops one entry or the whole event.
 * build_instance_event needs only a finished template and the instants of one occurrence.
 */
#include "notetaker/calendar/calendar_event.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include "logging/log.h"
#include "notetaker/calendar/log_target.h"
#include "notetaker/calendar/meeting_links.h"

namespace velto::calendar {
namespace {

// Thirty minutes, given to a timed event whose chosen end or duration yields no positive length.
constexpr int64_t kDefaultTimedMs = 1'800'000;
constexpr size_t kMaxAttendees = 20;

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Checks nothing itself: callers run all_digits first and pass at most four digits, so the int
// cannot overflow.
int to_int(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

std::optional<date::year_month_day> read_date(std::string_view s) {
  if (s.size() != 8 || !all_digits(s)) return std::nullopt;
  date::year_month_day ymd{date::year{to_int(s.substr(0, 4))}, date::month{static_cast<unsigned>(to_int(s.substr(4, 2)))},
                           date::day{static_cast<unsigned>(to_int(s.substr(6, 2)))}};
  // Eight digits are not yet a date: 20260230 splits into 2026, 2 and 30, and is turned down here
  // because February has no such day.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// "+12", "-3", "7": a whole decimal in the type's range; nothing else.
template <class T>
std::optional<T> read_integer(std::string_view s) {
  // from_chars does not accept a plus sign, so it is removed here. The digit check after it keeps
  // "+-3" from being read as -3.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character it cannot use, so the end is compared too: "12x" would
  // otherwise read as 12. An empty text, an overflow, or a minus sign for an unsigned T comes back
  // as an error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The pieces are views into the input and live no longer than it does. Empty pieces are kept:
// "a,,b" gives three, and an empty text gives one empty piece, so callers must cope with those.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

LocalDateTime local_of(const IcsDateValue& v) { return {v.date, v.time_of_day}; }

// Items that are unreadable or that the filter refuses are dropped one by one, without failing the
// list: a BYMONTHDAY of "1,-1,0,32,x" gives 1 and -1.
template <class T>
std::vector<T> read_list(std::string_view value, bool (*keep)(T)) {
  std::vector<T> out;
  for (auto item : split(value, ',')) {
    if (auto v = read_integer<T>(trim_unicode(item)); v && keep(*v)) out.push_back(*v);
  }
  return out;
}

// At most `max_bytes` of `text`: a longer text is cut at a character's edge and ends in "…".
std::string shortened(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
  // Room for the three bytes of the ellipsis is taken first, so max_bytes must be at least 3. The
  // loop then backs off UTF-8 continuation bytes: with 1024 and two-byte characters the cut starts
  // at 1021, inside a character, moves to 1020, and the result has 1023 bytes.
  size_t cut = max_bytes - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + std::string(kEllipsis);
}

// The longest ordinal that can pick a day (a year holds at most 53 of a weekday), and the
// furthest position a BYSETPOS can pick (a period holds at most 366 dates).
constexpr int32_t kMaxWeekdayOrdinal = 53;
constexpr int32_t kMaxSetPosition = 366;

// Keeps the first of values that mean the same: a rule of a million BYDAY or BYMONTHDAY entries
// says no more than one of a few hundred, and costs the expansion no more. Exact repeats go, and
// so do the later of the ordinals no day can have (each of them filters by its weekday and picks
// nothing, whatever its number) and of the positions no period reaches; what the rule produces
// is unchanged.
void bound_rule_lists(RecurrenceRule& rule) {
  // Compacts the list in place: the write position never passes the read position, so no entry is
  // overwritten before it is read. The key serves only for comparison; the entry kept retains its
  // own number.
  auto keep_first = [](auto& list, auto key_of) {
    std::set<decltype(key_of(list.front()))> seen;
    auto out = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (seen.insert(key_of(*it)).second) *out++ = *it;
    list.erase(out, list.end());
  };
  if (!rule.by_day.empty())
    keep_first(rule.by_day, [](const WeekdayNum& w) {
      const bool unreachable = w.ordinal && (*w.ordinal > kMaxWeekdayOrdinal || *w.ordinal < -kMaxWeekdayOrdinal);
      // Unreachable ordinals of one weekday share the key 54, so of 60MO and -100MO the first
      // stays, while 60TU is a separate entry. An entry with no ordinal has an empty key and does
      // not merge with them.
      return std::pair{w.weekday, unreachable ? std::optional<int32_t>(kMaxWeekdayOrdinal + 1) : w.ordinal};
    });
  auto same = [](int32_t v) { return v; };
  if (!rule.by_month_day.empty()) keep_first(rule.by_month_day, same);
  if (!rule.by_month.empty()) keep_first(rule.by_month, same);
  // Zero is free to stand for the unreachable positions because parse_rrule has already dropped
  // zeros from this list.
  if (!rule.by_set_pos.empty())
    keep_first(rule.by_set_pos, [](int32_t p) { return p > kMaxSetPosition || p < -kMaxSetPosition ? 0 : p; });
}

}  // namespace

nlohmann::ordered_json to_json(const CalendarEvent& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["title"] = e.title;
  j["start_ms"] = e.start_ms;
  j["end_ms"] = e.end_ms;
  j["all_day"] = e.all_day;
  j["join_url"] = e.join_url ? nlohmann::ordered_json(*e.join_url) : nlohmann::ordered_json(nullptr);
  j["attendees"] = e.attendees;
  j["declined"] = e.declined;
  return j;
}

std::optional<int64_t> IcsDateValue::instant() const {
  switch (kind) {
    case Kind::Invalid:
      return std::nullopt;
    case Kind::Date:
      // A DATE takes midnight as a floating time; the zone field is not consulted for it.
      return floating_to_utc_ms({date, std::chrono::seconds{0}});
    case Kind::DateTime:
      return local_to_utc_ms({date, time_of_day}, zone);
  }
  return std::nullopt;
}

IcsDateValue parse_ics_date_value(std::string_view raw, const std::optional<std::string>& tzid, bool is_date,
                                  const TzidLocationMap& locations) {
  IcsDateValue out;
  std::string_view value = trim_unicode(raw);
  // Eight bare digits count as a date even without VALUE=DATE. The reverse is strict: a value
  // declared as a date but carrying a time fails read_date and stays Invalid.
  if (is_date || (value.size() == 8 && all_digits(value))) {
    if (auto d = read_date(value)) {
      out.kind = IcsDateValue::Kind::Date;
      out.date = *d;
    }
    return out;
  }
  bool utc = false;
  if (!value.empty() && (value.back() == 'Z' || value.back() == 'z')) {
    value.remove_suffix(1);
    utc = true;
  }
  // What is left must have the shape 20260305T140000: eight characters of date, a capital T, six
  // digits. The length check comes first, which makes the index and the substrings below valid.
  if (value.size() != 15 || value[8] != 'T' || !all_digits(value.substr(9))) return out;
  auto d = read_date(value.substr(0, 8));
  int h = to_int(value.substr(9, 2)), m = to_int(value.substr(11, 2)), s = to_int(value.substr(13, 2));
  if (!d || h > 23 || m > 59 || s > 59) return out;
  out.kind = IcsDateValue::Kind::DateTime;
  out.date = *d;
  out.time_of_day = std::chrono::seconds{h * 3600 + m * 60 + s};
  // A trailing Z wins over a TZID; without either, the time is floating.
  if (utc) out.zone = ZoneKind::utc();
  else if (!tzid) out.zone = ZoneKind::floating();
  else out.zone = resolve_tzid(*tzid, locations);
  return out;
}

IcsDateValue parse_date_property(const IcsProperty& property, const TzidLocationMap& locations) {
  const IcsParam* value_param = property.param("VALUE");
  bool is_date = value_param && iequals_ascii(value_param->value, "date");
  std::optional<std::string> tzid;
  if (const IcsParam* t = property.param("TZID")) tzid = t->value;
  return parse_ics_date_value(property.value, tzid, is_date, locations);
}

// The index found is the weekday number that WeekdayNum and week_start use, so the table has to
// stay in Monday-first order. The code must arrive trimmed; its case does not matter.
std::optional<int> parse_weekday(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  std::string upper = ascii_upper(code);
  for (int i = 0; i < 7; ++i)
    if (upper == kCodes[i]) return i;
  return std::nullopt;
}

std::optional<int64_t> parse_ics_duration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || (text.front() != 'P' && text.front() != 'p')) return std::nullopt;
  text.remove_prefix(1);
  bool time_part = false, any_designator = false;
  std::string pending;
  // The wider type holds any int64 count times a week in milliseconds, so the range check can come
  // after the addition instead of before the multiplication.
  __int128 total = 0;
  for (char raw : text) {
    char c = (raw >= 'a' && raw <= 'z') ? static_cast<char>(raw - 'a' + 'A') : raw;
    if (c == 'T') {
      time_part = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      pending.push_back(c);
      continue;
    }
    int64_t unit = 0;
    // Hours, minutes and seconds count only after a T. That is why "PT1M" is one minute while
    // "P1M" is refused.
    if (c == 'D') unit = kDayMs;
    else if (c == 'W') unit = 7 * kDayMs;
    else if (time_part && c == 'H') unit = 3'600'000;
    else if (time_part && c == 'M') unit = 60'000;
    else if (time_part && c == 'S') unit = 1'000;
    else return std::nullopt;
    auto number = read_integer<int64_t>(pending);
    if (!number) return std::nullopt;
    total += static_cast<__int128>(*number) * unit;
    if (total > std::numeric_limits<int64_t>::max()) return std::nullopt;
    pending.clear();
    any_designator = true;
  }
  // Digits left without a unit ("PT5") and a text that names no amount ("P", "PT") are both
  // refused.
  if (!pending.empty() || !any_designator) return std::nullopt;
  int64_t ms = static_cast<int64_t>(total);
  return negative ? -ms : ms;
}

// A key that appears twice takes its later value. Keys not named here are passed over silently,
// while a missing FREQ, a zero or unreadable INTERVAL, or an unreadable UNTIL rejects the whole
// rule.
std::optional<RecurrenceRule> parse_rrule(std::string_view value, const ZoneKind& start_zone) {
  RecurrenceRule rule;
  bool have_freq = false;
  for (auto part : split(value, ';')) {
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view raw_key = part.substr(0, eq);
    std::string key = ascii_upper(trim_unicode(raw_key));
    std::string_view val = trim_unicode(part.substr(eq + 1));
    if (key == "FREQ") {
      std::string f = ascii_upper(val);
      if (f == "DAILY") rule.freq = RuleFrequency::Daily;
      else if (f == "WEEKLY") rule.freq = RuleFrequency::Weekly;
      else if (f == "MONTHLY") rule.freq = RuleFrequency::Monthly;
      else if (f == "YEARLY") rule.freq = RuleFrequency::Yearly;
      else {
        log::warn(kTarget, "calendar: unsupported RRULE FREQ={}, event skipped", f);
        return std::nullopt;
      }
      have_freq = true;
    } else if (key == "INTERVAL") {
      auto n = read_integer<uint32_t>(val);
      if (!n || *n == 0) return std::nullopt;
      rule.interval = *n;
    } else if (key == "COUNT") {
      // An unreadable COUNT leaves the rule without a count instead of rejecting it; a COUNT of 0
      // is kept as 0.
      rule.count = read_integer<uint32_t>(val);
    } else if (key == "UNTIL") {
      IcsDateValue until = parse_ics_date_value(val, std::nullopt, false, {});
      if (until.kind == IcsDateValue::Kind::Invalid) return std::nullopt;
      if (until.kind == IcsDateValue::Kind::Date) {
        // A bare date includes its whole day: 86,399 seconds is 23:59:59, so an occurrence at any
        // whole second of that day is still within the limit.
        rule.until_ms = local_to_utc_ms({until.date, std::chrono::seconds{86'399}}, start_zone);
      } else if (until.zone.kind == ZoneKind::Kind::Utc) {
        rule.until_ms = local_to_utc_ms(local_of(until), until.zone);
      } else {
        // No TZID was passed above, so a date-time that is not UTC is floating here and takes the
        // event's start zone.
        rule.until_ms = local_to_utc_ms(local_of(until), start_zone);
      }
    } else if (key == "BYDAY") {
      rule.by_day.clear();
      for (auto item : split(val, ',')) {
        item = trim_unicode(item);
        if (item.size() < 2) continue;
        auto weekday = parse_weekday(item.substr(item.size() - 2));
        if (!weekday) continue;
        WeekdayNum entry{std::nullopt, *weekday};
        std::string_view prefix = item.substr(0, item.size() - 2);
        // The two-letter weekday has been split off the end, and the rest is the ordinal. "+2TU"
        // gives ordinal 2, "MO" has none, and "0MO" becomes a plain Monday, which keeps the rule
        // that an ordinal is never 0.
        if (auto n = read_integer<int32_t>(prefix); n && *n != 0) entry.ordinal = *n;
        rule.by_day.push_back(entry);
      }
    } else if (key == "BYMONTHDAY") {
      rule.by_month_day = read_list<int32_t>(val, [](int32_t v) { return v != 0 && v >= -31 && v <= 31; });
    } else if (key == "BYMONTH") {
      rule.by_month = read_list<int32_t>(val, [](int32_t v) { return v >= 1 && v <= 12; });
    } else if (key == "BYSETPOS") {
      rule.by_set_pos = read_list<int32_t>(val, [](int32_t v) { return v != 0; });
    } else if (key == "WKST") {
      if (auto w = parse_weekday(val)) rule.week_start = *w;
    } else if (key == "BYHOUR" || key == "BYMINUTE" || key == "BYSECOND" || key == "BYWEEKNO" || key == "BYYEARDAY") {
      log::warn(kTarget, "calendar: RRULE part {} is not supported and is ignored", raw_key);
    }
  }
  if (!have_freq) return std::nullopt;
  // Runs after the loop so that it sees the final lists, with zero positions already filtered out.
  bound_rule_lists(rule);
  return rule;
}

std::optional<EventTemplate> convert_vevent(const std::string& uid, const std::vector<IcsProperty>& props,
                                            const TzidLocationMap& locations,
                                            const std::optional<std::string>& owner_email) {
  EventTemplate t;
  t.uid = uid;
  const IcsProperty* dtstart = first_named(props, "DTSTART");
  if (!dtstart) {
    log::warn(kTarget, "calendar: event without DTSTART skipped");
    return std::nullopt;
  }
  IcsDateValue start = parse_date_property(*dtstart, locations);
  if (start.kind == IcsDateValue::Kind::Invalid) {
    log::warn(kTarget, "calendar: event with unparseable DTSTART skipped");
    return std::nullopt;
  }
  t.start_date = start.date;
  if (start.kind == IcsDateValue::Kind::Date) {
    t.all_day = true;
    t.start_zone = ZoneKind::floating();
  } else {
    t.start_time = start.time_of_day;
    t.start_zone = start.zone;
  }
  // The instant is needed even for an all-day event: a start that cannot be placed in time drops
  // the event here, without a warning.
  auto start_instant = start.instant();
  if (!start_instant) return std::nullopt;

  IcsDateValue end;
  if (const IcsProperty* dtend = first_named(props, "DTEND")) end = parse_date_property(*dtend, locations);
  std::optional<int64_t> duration;
  if (const IcsProperty* d = first_named(props, "DURATION")) duration = parse_ics_duration(d->value);

  if (!t.all_day) {
    std::optional<int64_t> length;
    if (end.kind != IcsDateValue::Kind::Invalid) {
      // A readable DTEND shuts out DURATION even if its instant cannot be found; the default
      // length then applies.
      if (auto end_instant = end.instant()) length = *end_instant - *start_instant;
    } else {
      length = duration;
    }
    t.duration_ms = (length && *length > 0) ? *length : kDefaultTimedMs;
    t.all_day_days = 1;
  } else {
    int64_t days = 1;
    if (end.kind != IcsDateValue::Kind::Invalid) {
      // DTEND is exclusive, so the 5th to the 8th is three days. Only its date counts here, even
      // if it carries a time.
      days = (date::sys_days(end.date) - date::sys_days(t.start_date)).count();
    } else if (duration) {
      // Rounds up to whole days: 25 hours becomes 2. The wider type keeps the added day from
      // overflowing for a duration near the int64 limit.
      days = static_cast<int64_t>((static_cast<__int128>(*duration) + kDayMs - 1) / kDayMs);
    }
    // An end on or before the start still gives one day, and a longer span stops at 366.
    t.all_day_days = std::clamp<int64_t>(days, 1, 366);
    t.duration_ms = t.all_day_days * kDayMs;
  }

  if (const IcsProperty* rrule = first_named(props, "RRULE")) {
    t.rule = parse_rrule(rrule->value, t.start_zone);
    if (!t.rule) {
      log::warn(kTarget, "calendar: event with unsupported RRULE skipped");
      return std::nullopt;
    }
  }

  for (const auto& p : props) {
    bool rdate = p.name == "RDATE";
    if (!rdate && p.name != "EXDATE") continue;
    const IcsParam* value_param = p.param("VALUE");
    bool is_date = value_param && iequals_ascii(value_param->value, "date");
    std::optional<std::string> tzid;
    if (const IcsParam* tz = p.param("TZID")) tzid = tz->value;
    for (auto piece : split(p.value, ',')) {
      // Of a period such as start/PT1H only the start is used. Without a slash, find returns npos
      // and the piece stays whole.
      piece = piece.substr(0, piece.find('/'));
      IcsDateValue v = parse_ics_date_value(piece, tzid, is_date, locations);
      if (v.kind == IcsDateValue::Kind::Invalid) continue;
      if (rdate) {
        t.rdates.push_back(v);
      } else if (auto instant = v.instant()) {
        // Exclusions are stored as instants, so the same moment written in two zones is one entry.
        // An RDATE keeps its parsed value instead, and with it whether it was a date or a
        // date-time.
        t.exdates.insert(*instant);
      }
    }
  }

  if (const IcsProperty* summary = first_named(props, "SUMMARY"))
    t.title = shortened(trim_unicode(unescape_ics_text(summary->value)), kMaxTitleBytes);
  if (t.title.empty()) t.title = "(No title)";

  std::unordered_set<std::string> seen;
  // Organizers are taken before attendees, whatever their order in the event, so an organizer
  // listed again as an attendee keeps the first name and place.
  for (std::string_view role : {"ORGANIZER", "ATTENDEE"}) {
    for (const auto& p : props) {
      if (p.name != role) continue;
      std::string_view address = trim_unicode(p.value);
      if (istarts_with_ascii(address, "mailto:")) address = trim_unicode(address.substr(7));
      std::optional<std::string> name;
      if (const IcsParam* cn = p.param("CN")) name = std::string(trim_unicode(unescape_ics_text(cn->value)));
      // Checked ahead of the skips below, so the owner's refusal counts even for a repeated
      // address or one past the attendee cap. An organizer's PARTSTAT has no effect.
      if (role == "ATTENDEE" && owner_email && !p.params.empty()) {
        const IcsParam* partstat = p.param("PARTSTAT");
        if (partstat && iequals_ascii(partstat->value, "DECLINED") && iequals_ascii(address, *owner_email))
          t.declined = true;
      }
      std::string display = shortened((name && !name->empty()) ? std::string_view(*name) : address, kMaxAttendeeBytes);
      if (display.empty()) continue;
      if (t.attendees.size() >= kMaxAttendees) continue;
      std::string key = address.empty() ? ascii_lower(display) : ascii_lower(address);
      if (!seen.insert(key).second) continue;
      t.attendees.push_back(std::move(display));
    }
  }

  t.join_url = find_join_url(props);
  // A link cut short leads nowhere.
  if (t.join_url && t.join_url->size() > kMaxJoinUrlBytes) t.join_url.reset();
  return t;
}

std::string instance_id(const std::string& uid, int64_t id_instant_ms) {
  using namespace std::chrono;
  std::string stamp;
  // Rounds down, also before 1970, so the time of day below cannot be negative. Instants within
  // the same second therefore share a stamp.
  auto seconds = date::floor<std::chrono::seconds>(sys_time<milliseconds>{milliseconds{id_instant_ms}});
  auto day = date::floor<date::days>(seconds);
  date::year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  // The stamp has room for a four-digit year; outside 0 to 9999 the plain millisecond number takes
  // its place.
  if (ymd.ok() && y >= 0 && y <= 9999) {
    date::hh_mm_ss<std::chrono::seconds> tod{seconds - day};
    stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                        tod.seconds().count());
  } else {
    stamp = std::to_string(id_instant_ms);
  }
  return fmt::format("{}_{}", uid, stamp);
}

// The id comes from its own instant, separate from start_ms, so an occurrence can be given another
// start and keep its id.
CalendarEvent build_instance_event(const EventTemplate& t, int64_t id_instant_ms, int64_t start_ms, int64_t end_ms) {
  CalendarEvent e;
  e.id = instance_id(t.uid, id_instant_ms);
  e.title = t.title;
  e.start_ms = start_ms;
  e.end_ms = end_ms;
  e.all_day = t.all_day;
  e.join_url = t.join_url;
  e.attendees = t.attendees;
  e.declined = t.declined;
  return e;
}

}  // namespace velto::calendar
