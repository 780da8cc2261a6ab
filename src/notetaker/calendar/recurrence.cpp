#include "notetaker/calendar/recurrence.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "logging/log.h"
#include "notetaker/calendar/log_target.h"

namespace velto::calendar {
namespace {

constexpr int64_t kMaxPeriods = 200'000;
constexpr size_t kMaxInstances = 500;
// Dates are kept well inside what the calendar arithmetic can represent.
constexpr int kMinYear = -30'000;
constexpr int kMaxYear = 30'000;

using Date = date::year_month_day;

struct Master {
  std::string uid;
  const ParsedEvent* props;
};
struct Override {
  std::string uid;
  int64_t recurrence_id_ms;
  const ParsedEvent* props;
};
struct Instance {
  int64_t start_ms, end_ms;
};

std::optional<Date> add_days(const Date& d, int64_t days) {
  int64_t n = date::sys_days(d).time_since_epoch().count() + days;
  // ±11 million days stays inside the years the library handles.
  if (n < -11'000'000 || n > 11'000'000) return std::nullopt;
  Date out{date::sys_days{date::days{n}}};
  if (!out.ok() || static_cast<int>(out.year()) < kMinYear || static_cast<int>(out.year()) > kMaxYear) return std::nullopt;
  return out;
}

std::optional<Date> make_date(int64_t year, unsigned month, unsigned day) {
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  Date d{date::year{static_cast<int>(year)}, date::month{month}, date::day{day}};
  if (!d.ok()) return std::nullopt;
  return d;
}

int weekday_of(const Date& d) { return static_cast<int>(date::weekday{date::sys_days{d}}.iso_encoding()) - 1; }

unsigned days_in_month(int64_t year, unsigned month) {
  return static_cast<unsigned>(
      (date::year_month_day_last{date::year{static_cast<int>(year)}, date::month_day_last{date::month{month}}}).day());
}

std::optional<int64_t> checked_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The end of an occurrence starting on `day` at `start_ms`; nothing when there is none.
std::optional<int64_t> occurrence_end(const EventTemplate& t, const Date& day, int64_t start_ms) {
  if (!t.all_day) return checked_add(start_ms, t.duration_ms);
  auto end_date = add_days(day, t.all_day_days);
  if (!end_date) return std::nullopt;
  if (auto end = local_to_utc_ms({*end_date, t.start_time}, t.start_zone)) return end;
  return checked_add(start_ms, t.all_day_days * kDayMs);
}

std::vector<Date> select_by_ordinal(const std::vector<Date>& dates, std::optional<int32_t> ordinal) {
  if (!ordinal || *ordinal == 0) return dates;
  int64_t pos = *ordinal > 0 ? *ordinal - 1 : static_cast<int64_t>(dates.size()) + *ordinal;
  if (pos < 0 || pos >= static_cast<int64_t>(dates.size())) return {};
  return {dates[static_cast<size_t>(pos)]};
}

class Expander {
 public:
  // `work_budget`: the most work steps the rule's loop may take; `stop`: ends the loop early.
  Expander(const EventTemplate& t, const std::unordered_set<int64_t>* overridden, int64_t window_start,
           int64_t window_end, int64_t work_budget, std::stop_token stop)
      : t_(t),
        overridden_(overridden),
        window_start_(window_start),
        window_end_(window_end),
        budget_(work_budget),
        stop_(std::move(stop)) {
    if (t_.rule)
      for (const auto& w : t_.rule->by_day) weekday_mask_ |= 1u << w.weekday;
  }

  // The steps the rule's loop took, and whether it stopped for want of more.
  int64_t work_done() const { return work_; }
  bool ran_out() const { return ran_out_; }

  // The occurrences in the window, in start order: at most kMaxInstances.
  std::vector<Instance> run() {
    auto first_start = local_to_utc_ms({t_.start_date, t_.start_time}, t_.start_zone);
    if (!first_start) return {};
    if (auto end = end_for(t_.start_date, *first_start)) emit(*first_start, *end);
    if (t_.rule) period_loop(*t_.rule);
    for (const auto& rdate : t_.rdates) add_rdate(rdate);

    std::sort(accepted_.begin(), accepted_.end(), [](const Instance& a, const Instance& b) {
      return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
    });
    if (accepted_.size() > kMaxInstances) accepted_.resize(kMaxInstances);
    return std::move(accepted_);
  }

 private:
  std::optional<int64_t> end_for(const Date& day, int64_t start_ms) const { return occurrence_end(t_, day, start_ms); }

  // Takes `steps` from the budget before they are done: false, and the loop ends, when the
  // budget cannot cover them. Work inside one period counts as it goes, so no period can take
  // more than what is left.
  bool charge(int64_t steps) {
    work_ += steps;
    if (work_ <= budget_) return true;
    ran_out_ = true;
    return false;
  }

  bool has_weekday(int weekday) const { return (weekday_mask_ >> weekday) & 1u; }

  void emit(int64_t start, int64_t end) {
    if (t_.exdates.count(start)) return;
    if (overridden_ && overridden_->count(start)) return;
    if (start >= window_end_ || std::max(end, start + 1) <= window_start_) return;
    if (!accepted_starts_.insert(start).second) return;
    accepted_.push_back({start, end});
  }

  void add_rdate(const IcsDateValue& v) {
    if (v.kind == IcsDateValue::Kind::Date) {
      auto start = local_to_utc_ms({v.date, t_.start_time}, t_.start_zone);
      if (!start) return;
      if (auto end = end_for(v.date, *start)) emit(*start, *end);
    } else if (v.kind == IcsDateValue::Kind::DateTime) {
      auto start = local_to_utc_ms({v.date, v.time_of_day}, v.zone);
      if (!start) return;
      if (auto end = checked_add(*start, t_.duration_ms)) emit(*start, *end);
    }
  }

  // Appends the month's candidate dates; false when the budget ran out.
  bool month_candidates(const RecurrenceRule& r, int64_t year, unsigned month, bool use_start_day,
                        std::vector<Date>* out) {
    unsigned n = days_in_month(year, month);
    if (!r.by_month_day.empty()) {
      if (!charge(static_cast<int64_t>(r.by_month_day.size()))) return false;
      for (int32_t v : r.by_month_day) {
        int64_t day = v > 0 ? v : static_cast<int64_t>(n) + v + 1;
        if (day < 1 || day > n) continue;
        auto d = make_date(year, month, static_cast<unsigned>(day));
        if (!d) continue;
        if (!r.by_day.empty() && !has_weekday(weekday_of(*d))) continue;
        out->push_back(*d);
      }
    } else if (!r.by_day.empty()) {
      for (const auto& entry : r.by_day) {
        if (!charge(n)) return false;
        std::vector<Date> all;
        for (unsigned day = 1; day <= n; ++day) {
          auto d = make_date(year, month, day);
          if (d && weekday_of(*d) == entry.weekday) all.push_back(*d);
        }
        auto picked = select_by_ordinal(all, entry.ordinal);
        out->insert(out->end(), picked.begin(), picked.end());
      }
    } else if (use_start_day) {
      unsigned start_day = static_cast<unsigned>(t_.start_date.day());
      if (start_day <= n)
        if (auto d = make_date(year, month, start_day)) out->push_back(*d);
    }
    return true;
  }

  // Candidate dates of period k and the period's base date; false when the loop must stop (its
  // dates end, or the budget ran out).
  bool period(const RecurrenceRule& r, int64_t k, Date* base, std::vector<Date>* candidates) {
    const int64_t step = k * static_cast<int64_t>(r.interval);
    auto month_ok = [&](const Date& d) {
      return r.by_month.empty() ||
             std::find(r.by_month.begin(), r.by_month.end(), static_cast<int32_t>(static_cast<unsigned>(d.month()))) !=
                 r.by_month.end();
    };
    switch (r.freq) {
      case RuleFrequency::Daily: {
        if (step >= (int64_t{1} << 31)) return false;
        auto b = add_days(t_.start_date, step);
        if (!b) return false;
        *base = *b;
        if (!charge(static_cast<int64_t>(1 + r.by_month_day.size() + r.by_month.size()))) return false;
        unsigned n = days_in_month(static_cast<int>(b->year()), static_cast<unsigned>(b->month()));
        int dom = static_cast<int>(static_cast<unsigned>(b->day()));
        bool day_ok = r.by_month_day.empty() ||
                      std::any_of(r.by_month_day.begin(), r.by_month_day.end(), [&](int32_t v) {
                        int64_t want = v > 0 ? v : static_cast<int64_t>(n) + v + 1;
                        return v != 0 && want == dom;
                      });
        if (day_ok && (r.by_day.empty() || has_weekday(weekday_of(*b))) && month_ok(*b)) candidates->push_back(*b);
        return true;
      }
      case RuleFrequency::Weekly: {
        if (step > 306'783'378) return false;
        int back = (weekday_of(t_.start_date) - r.week_start + 7) % 7;
        auto week = add_days(t_.start_date, -back);
        if (!week) return false;
        auto b = add_days(*week, 7 * step);
        if (!b) return false;
        *base = *b;
        int start_weekday = weekday_of(t_.start_date);
        if (!charge(static_cast<int64_t>(7 * (1 + r.by_month.size())))) return false;
        for (int i = 0; i < 7; ++i) {
          auto d = add_days(*b, i);
          if (!d) return false;
          bool wd = r.by_day.empty() ? weekday_of(*d) == start_weekday : has_weekday(weekday_of(*d));
          if (wd && month_ok(*d)) candidates->push_back(*d);
        }
        return true;
      }
      case RuleFrequency::Monthly: {
        int64_t index = static_cast<int64_t>(static_cast<int>(t_.start_date.year())) * 12 +
                        (static_cast<unsigned>(t_.start_date.month()) - 1) + step;
        int64_t year = index >= 0 ? index / 12 : -((-index + 11) / 12);
        unsigned month = static_cast<unsigned>(index - year * 12) + 1;
        auto b = make_date(year, month, 1);
        if (!b) return false;
        *base = *b;
        if (!charge(static_cast<int64_t>(r.by_month.size()))) return false;
        if (!r.by_month.empty() && std::find(r.by_month.begin(), r.by_month.end(), static_cast<int32_t>(month)) ==
                                       r.by_month.end())
          return true;
        return month_candidates(r, year, month, true, candidates);
      }
      case RuleFrequency::Yearly: {
        int64_t year = static_cast<int>(t_.start_date.year()) + step;
        auto b = make_date(year, 1, 1);
        if (!b) return false;
        *base = *b;
        if (!r.by_month.empty()) {
          for (int32_t m : r.by_month)
            if (!month_candidates(r, year, static_cast<unsigned>(m), true, candidates)) return false;
        } else if (!r.by_month_day.empty()) {
          for (unsigned m = 1; m <= 12; ++m)
            if (!month_candidates(r, year, m, false, candidates)) return false;
        } else if (r.by_day.empty()) {
          if (auto d = make_date(year, static_cast<unsigned>(t_.start_date.month()),
                                 static_cast<unsigned>(t_.start_date.day())))
            candidates->push_back(*d);
        } else {
          for (const auto& entry : r.by_day) {
            if (!charge(53)) return false;
            std::vector<Date> all;
            // The year's first day of that weekday, then every seventh day.
            auto d = add_days(*b, (entry.weekday - weekday_of(*b) + 7) % 7);
            while (d && static_cast<int64_t>(static_cast<int>(d->year())) == year) {
              all.push_back(*d);
              d = add_days(*d, 7);
            }
            auto picked = select_by_ordinal(all, entry.ordinal);
            candidates->insert(candidates->end(), picked.begin(), picked.end());
          }
        }
        return true;
      }
    }
    return false;
  }

  // The first period whose dates can start an occurrence that reaches into the window: every
  // date of an earlier period lies more than two days (any zone's offset) and the occurrence's
  // length before the window's start. Conservative: it may name an earlier period, never a later.
  int64_t first_useful_period(const RecurrenceRule& r) const {
    int64_t span = t_.duration_ms;
    if (t_.all_day && __builtin_mul_overflow(t_.all_day_days, kDayMs, &span)) return 0;
    int64_t reach_ms;
    if (__builtin_sub_overflow(window_start_, std::max<int64_t>(0, span), &reach_ms)) return 0;
    // Days since the epoch, rounded down; kept where the calendar arithmetic is defined.
    const int64_t reach_day = std::min<int64_t>(
        (reach_ms >= 0 ? reach_ms / kDayMs : -((-(reach_ms + 1)) / kDayMs) - 1) - 2, 11'000'000);
    const int64_t start_day = date::sys_days(t_.start_date).time_since_epoch().count();
    if (reach_day <= start_day) return 0;
    const int64_t interval = std::max<int64_t>(1, r.interval);
    int64_t k = 0;
    switch (r.freq) {
      case RuleFrequency::Daily:
        k = (reach_day - start_day) / interval;
        break;
      case RuleFrequency::Weekly: {
        const int64_t week_start_day = start_day - (weekday_of(t_.start_date) - r.week_start + 7) % 7;
        k = std::max<int64_t>(0, reach_day - 6 - week_start_day) / (7 * interval);
        break;
      }
      case RuleFrequency::Monthly:
      case RuleFrequency::Yearly: {
        const Date reach{date::sys_days{date::days{reach_day}}};
        const int64_t years = static_cast<int>(reach.year()) - static_cast<int>(t_.start_date.year());
        if (r.freq == RuleFrequency::Yearly) {
          k = years / interval;
        } else {
          const int64_t months = years * 12 + static_cast<int64_t>(static_cast<unsigned>(reach.month())) -
                                 static_cast<int64_t>(static_cast<unsigned>(t_.start_date.month()));
          k = std::max<int64_t>(0, months) / interval;
        }
        break;
      }
    }
    return std::clamp<int64_t>(k, 0, kMaxPeriods);
  }

  void period_loop(const RecurrenceRule& r) {
    std::optional<Date> limit;
    {
      auto end_day = date::floor<date::days>(date::sys_time<std::chrono::milliseconds>{std::chrono::milliseconds{window_end_}});
      limit = add_days(Date{end_day}, 2);
    }
    uint64_t occurrences = 1;  // the event's own start is the first
    // Periods before the window are skipped, so that a rule that began centuries ago costs what
    // the window costs; with COUNT their dates are still counted, without being converted.
    const int64_t first_useful = first_useful_period(r);
    for (int64_t k = r.count ? 0 : first_useful; k < kMaxPeriods; ++k) {
      if (stop_.stop_requested()) return;
      Date base;
      std::vector<Date> candidates;
      // A period costs a step, one more for each day it looks at (times the lists it checks it
      // against) and for each date it offers, however many end up used.
      if (!period(r, k, &base, &candidates)) return;
      if (!charge(1 + static_cast<int64_t>(candidates.size() + r.by_set_pos.size()))) return;
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      if (!r.by_set_pos.empty()) {
        std::vector<Date> picked;
        for (int32_t p : r.by_set_pos) {
          int64_t pos = p >= 1 ? p - 1 : static_cast<int64_t>(candidates.size()) + p;
          if (pos >= 0 && pos < static_cast<int64_t>(candidates.size())) picked.push_back(candidates[static_cast<size_t>(pos)]);
        }
        std::sort(picked.begin(), picked.end());
        picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
        candidates = std::move(picked);
      }
      if (limit && base > *limit) return;
      const bool before_window = k < first_useful;
      for (const Date& day : candidates) {
        if (day <= t_.start_date) continue;
        if (r.count && occurrences >= *r.count) return;
        if (before_window) {
          ++occurrences;
          continue;
        }
        auto start = local_to_utc_ms({day, t_.start_time}, t_.start_zone);
        ++occurrences;
        if (!start) continue;
        auto end = end_for(day, *start);
        if (!end) continue;
        if (r.until_ms && *start > *r.until_ms) return;
        if (*start >= window_end_) return;
        emit(*start, *end);
        if (accepted_.size() >= kMaxInstances) return;
      }
    }
  }

  const EventTemplate& t_;
  const std::unordered_set<int64_t>* overridden_;
  int64_t window_start_, window_end_;
  std::vector<Instance> accepted_;
  std::unordered_set<int64_t> accepted_starts_;
  const int64_t budget_;
  const std::stop_token stop_;
  unsigned weekday_mask_ = 0;  // bit d: BYDAY names weekday d (0 Monday)
  int64_t work_ = 0;
  bool ran_out_ = false;
};

std::string uid_of(const ParsedEvent& props, size_t index) {
  for (const auto& p : props) {
    if (p.name != "UID") continue;
    std::string uid(trim_unicode(p.value));
    if (!uid.empty()) return uid;
    break;
  }
  return "no-uid-" + std::to_string(index);
}

// One occurrence before it becomes a CalendarEvent. What the occurrences of a series have in
// common (title, attendees, link) stays once, in the template they point to, so a series of
// hundreds costs its text once until the feed's bounds have picked the ones that are kept.
struct Occurrence {
  const EventTemplate* t;
  std::string id;
  int64_t start_ms, end_ms;
  size_t bytes;  // what its CalendarEvent holds
};

size_t event_bytes(const EventTemplate& t, const std::string& id) {
  size_t bytes = sizeof(CalendarEvent) + id.size() + t.title.size() + (t.join_url ? t.join_url->size() : 0);
  for (const auto& a : t.attendees) bytes += sizeof(std::string) + a.size();
  return bytes;
}

bool comes_before(const Occurrence& a, const Occurrence& b) {
  if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
  if (a.end_ms != b.end_ms) return a.end_ms < b.end_ms;
  if (a.t->title != b.t->title) return a.t->title < b.t->title;
  return a.id < b.id;
}

// What a feed keeps: at most kMaxEventsPerFeed occurrences holding at most
// kMaxEventBytesPerFeed, the first in calendar order.
class FeedBounds {
 public:
  explicit FeedBounds(size_t max_bytes) : max_bytes_(max_bytes) {}

  void add(Occurrence o) {
    bytes_ += o.bytes;
    kept_.push_back(std::move(o));
    // Pruned as it grows, so a feed of many thousand daily events never holds them all.
    if (kept_.size() >= 2 * kMaxEventsPerFeed || bytes_ >= 2 * max_bytes_) {
      std::sort(kept_.begin(), kept_.end(), comes_before);
      cut_to_bounds();
    }
  }

  // Ordered by start, end, title, id, the first of each id; within the bounds.
  std::vector<CalendarEvent> finish() {
    std::stable_sort(kept_.begin(), kept_.end(), comes_before);
    std::vector<bool> first(kept_.size());
    {
      std::unordered_set<std::string_view> seen;
      for (size_t i = 0; i < kept_.size(); ++i) first[i] = seen.insert(kept_[i].id).second;
    }
    std::vector<Occurrence> unique;
    for (size_t i = 0; i < kept_.size(); ++i)
      if (first[i]) unique.push_back(std::move(kept_[i]));
    kept_ = std::move(unique);
    bytes_ = 0;
    for (const auto& o : kept_) bytes_ += o.bytes;
    cut_to_bounds();
    std::vector<CalendarEvent> out;
    out.reserve(kept_.size());
    for (auto& o : kept_) {
      CalendarEvent e;
      e.id = std::move(o.id);
      e.title = o.t->title;
      e.start_ms = o.start_ms;
      e.end_ms = o.end_ms;
      e.all_day = o.t->all_day;
      e.join_url = o.t->join_url;
      e.attendees = o.t->attendees;
      e.declined = o.t->declined;
      out.push_back(std::move(e));
    }
    if (count_capped_)
      log::warn(kTarget, "calendar: feed has more than {} events in the window; keeping the first {}",
                kMaxEventsPerFeed, kMaxEventsPerFeed);
    if (bytes_capped_)
      log::warn(kTarget, "calendar: the feed's events in the window hold more than {} bytes; keeping the first {}",
                max_bytes_, out.size());
    return out;
  }

 private:
  // Keeps the sorted list's longest start within both bounds.
  void cut_to_bounds() {
    size_t n = 0, bytes = 0;
    while (n < kept_.size() && n < kMaxEventsPerFeed && bytes + kept_[n].bytes <= max_bytes_) bytes += kept_[n++].bytes;
    if (n == kept_.size()) return;
    if (n == kMaxEventsPerFeed)
      count_capped_ = true;
    else
      bytes_capped_ = true;
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(n), kept_.end());
    bytes_ = bytes;
  }

  const size_t max_bytes_;
  std::vector<Occurrence> kept_;
  size_t bytes_ = 0;
  bool count_capped_ = false, bytes_capped_ = false;
};

}  // namespace

std::vector<CalendarEvent> sort_and_dedupe_events(std::vector<CalendarEvent> events) {
  std::stable_sort(events.begin(), events.end(), [](const CalendarEvent& a, const CalendarEvent& b) {
    if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
    if (a.end_ms != b.end_ms) return a.end_ms < b.end_ms;
    if (a.title != b.title) return a.title < b.title;
    return a.id < b.id;
  });
  std::unordered_set<std::string> seen;
  std::vector<CalendarEvent> out;
  for (auto& e : events)
    if (seen.insert(e.id).second) out.push_back(std::move(e));
  return out;
}

std::vector<CalendarEvent> parse_ics(std::string_view text, int64_t window_start_ms, int64_t window_end_ms,
                                     std::stop_token stop) {
  return parse_ics(text, window_start_ms, window_end_ms, {}, std::move(stop));
}

std::vector<CalendarEvent> parse_ics(std::string_view text, int64_t window_start_ms, int64_t window_end_ms,
                                     const FeedLimits& limits, std::stop_token stop) {
  if (window_start_ms >= window_end_ms) return {};
  IcsDocument doc = read_ics_document(text);
  if (stop.stop_requested()) return {};

  std::vector<Master> masters;
  std::vector<Override> overrides;
  std::unordered_map<std::string, std::unordered_set<int64_t>> overridden;
  size_t long_uids = 0;
  for (size_t index = 0; index < doc.events.size(); ++index) {
    const ParsedEvent& props = doc.events[index];
    std::string uid = uid_of(props, index);
    // Every occurrence's id carries the UID: one of megabytes would be copied into each.
    if (uid.size() > kMaxUidBytes) {
      ++long_uids;
      continue;
    }
    const IcsProperty* status = first_named(props, "STATUS");
    bool cancelled = status && iequals_ascii(trim_unicode(status->value), "cancelled");
    if (const IcsProperty* rid = first_named(props, "RECURRENCE-ID")) {
      auto instant = parse_date_property(*rid, doc.tzid_locations).instant();
      if (!instant) {
        log::warn(kTarget, "calendar: skipping override with bad RECURRENCE-ID");
        continue;
      }
      overridden[uid].insert(*instant);
      if (!cancelled) overrides.push_back({uid, *instant, &props});
    } else if (!cancelled) {
      masters.push_back({uid, &props});
    }
  }
  if (long_uids > 0)
    log::warn(kTarget, "calendar: skipped {} event(s) with a UID longer than {} bytes", long_uids, kMaxUidBytes);

  // The feed's recurrence work is shared: each recurring event may take an equal part of what
  // is left, so a feed of many rules that never match costs what one bounded feed costs, and an
  // event after them still gets its part.
  int64_t work_left = std::max<int64_t>(0, limits.max_recurrence_work);
  size_t recurring_left = 0;
  for (const auto& m : masters)
    if (first_named(*m.props, "RRULE")) ++recurring_left;
  bool short_of_work = false;

  // The templates of the occurrences kept; a deque, so they stay where the occurrences point.
  std::deque<EventTemplate> templates;
  FeedBounds kept(limits.max_event_bytes);
  for (const auto& m : masters) {
    if (stop.stop_requested()) return {};
    const bool recurring = first_named(*m.props, "RRULE") != nullptr;
    const int64_t share = recurring ? work_left / static_cast<int64_t>(std::max<size_t>(recurring_left, 1)) : 0;
    if (recurring) --recurring_left;
    try {
      auto t = convert_vevent(m.uid, *m.props, doc.tzid_locations, doc.owner_email);
      if (!t) continue;
      auto it = overridden.find(m.uid);
      Expander expander(*t, it == overridden.end() ? nullptr : &it->second, window_start_ms, window_end_ms, share,
                        stop);
      auto instances = expander.run();
      work_left -= std::min(expander.work_done(), work_left);
      short_of_work = short_of_work || expander.ran_out();
      if (instances.empty()) continue;
      const EventTemplate& shared = templates.emplace_back(std::move(*t));
      for (const auto& i : instances) {
        std::string id = instance_id(shared.uid, i.start_ms);
        const size_t bytes = event_bytes(shared, id);
        kept.add({&shared, std::move(id), i.start_ms, i.end_ms, bytes});
      }
    } catch (const std::exception&) {
      log::warn(kTarget, "calendar: internal error while expanding an event, skipped");
    }
  }
  for (const auto& o : overrides) {
    if (stop.stop_requested()) return {};
    try {
      auto t = convert_vevent(o.uid, *o.props, doc.tzid_locations, doc.owner_email);
      if (!t) continue;
      auto start = local_to_utc_ms({t->start_date, t->start_time}, t->start_zone);
      if (!start) continue;
      auto end = occurrence_end(*t, t->start_date, *start);
      if (!end) continue;
      if (*start < window_end_ms && std::max(*end, *start + 1) > window_start_ms) {
        const EventTemplate& shared = templates.emplace_back(std::move(*t));
        std::string id = instance_id(shared.uid, o.recurrence_id_ms);
        const size_t bytes = event_bytes(shared, id);
        kept.add({&shared, std::move(id), *start, *end, bytes});
      }
    } catch (const std::exception&) {
    }
  }
  auto out = kept.finish();
  if (short_of_work)
    log::warn(kTarget,
              "calendar: the feed's recurrence rules take more than {} steps to expand; some events are "
              "left out",
              limits.max_recurrence_work);
  return out;
}

}  // namespace velto::calendar
