#include "notetaker/calendar/feed_outcomes.h"

#include <map>
#include <mutex>

#include "notetaker/calendar/feed_fetch.h"
#include "notetaker/calendar/ics_reader.h"
#include "notetaker/calendar/meeting_links.h"

namespace velto::calendar {
namespace {

// A handful of links per user: the map never grows past the links fetched in this process.
struct Outcomes {
  std::mutex mu;
  std::map<std::string, FeedOutcome> by_url;  // guarded by mu
};

Outcomes& outcomes() {
  static Outcomes* const all = new Outcomes();
  return *all;
}

}  // namespace

void record_feed_outcome(const std::string& url, FeedOutcome outcome) {
  Outcomes& o = outcomes();
  std::lock_guard lock(o.mu);
  o.by_url[url] = std::move(outcome);
}

std::optional<FeedOutcome> last_feed_outcome(const std::string& url) {
  Outcomes& o = outcomes();
  std::lock_guard lock(o.mu);
  auto it = o.by_url.find(url);
  if (it == o.by_url.end()) return std::nullopt;
  return it->second;
}

std::vector<CalendarLinkState> link_states(const std::vector<std::string>& urls) {
  std::vector<CalendarLinkState> out;
  for (const auto& typed : urls) {
    CalendarLinkState state{typed};
    if (!is_feed_link(typed)) {
      state.state = FeedOutcome::Kind::NotALink;
    } else if (auto last = last_feed_outcome(*normalize_feed_url(typed))) {
      state.state = last->kind;
      state.reason = last->reason;
      state.events = last->events;
    }
    out.push_back(std::move(state));
  }
  return out;
}

bool looks_like_calendar(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  return istarts_with_ascii(text.substr(start), "BEGIN:VCALENDAR");
}

bool is_feed_link(std::string_view typed) {
  const auto url = normalize_feed_url(typed);
  if (!url) return false;
  const auto parts = split_url(*url);
  return parts && !parts->host.empty();
}

}  // namespace velto::calendar
