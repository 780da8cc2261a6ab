#pragma once
// What the last fetch of each calendar link came to, kept for the settings' calendar rows: a
// link that gives no meetings says why (no answer, not a calendar, the server's refusal). The
// fetches write it as they finish; any thread reads it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::calendar {

struct FeedOutcome {
  enum class Kind {
    Read,          // answered with a calendar; `events` of it fell in the window
    NoAnswer,      // no server answered: the host unknown, the connection refused, the time up
    NotACalendar,  // a server answered, with something that is no iCalendar document
    Failed,        // refused or broken: an HTTP status, a feed too large, a TLS failure...
    // Only in link_states, never recorded by a fetch:
    NotALink,    // the text the user stored is no calendar link: it is never fetched
    NotReadYet,  // a link not fetched yet in this run
  };
  Kind kind = Kind::Read;
  std::string reason;  // the failure in the client's words, without the link; empty when read
  size_t events = 0;
  friend bool operator==(const FeedOutcome&, const FeedOutcome&) = default;
};

// The fetch of `url` (as fetched: normalised by normalize_feed_url) ended so; replaces what an
// earlier fetch of it left.
void record_feed_outcome(const std::string& url, FeedOutcome outcome);
// The outcome of the last fetch of `url`; nothing before its first.
std::optional<FeedOutcome> last_feed_outcome(const std::string& url);

// One stored link and what its last fetch gave.
struct CalendarLinkState {
  std::string url;  // as stored
  FeedOutcome::Kind state = FeedOutcome::Kind::NotReadYet;
  std::string reason;
  size_t events = 0;
};
// The links in their stored order, each with its last outcome (NotALink, NotReadYet where none).
std::vector<CalendarLinkState> link_states(const std::vector<std::string>& urls);

// Whether a feed's text is an iCalendar document: a BEGIN:VCALENDAR line at its start, after
// white space and a byte-order mark.
bool looks_like_calendar(std::string_view text);

// Whether a link as the user typed it can be a calendar subscription: an http(s) or webcal(s)
// link with a host.
bool is_feed_link(std::string_view typed);

}  // namespace velto::calendar
