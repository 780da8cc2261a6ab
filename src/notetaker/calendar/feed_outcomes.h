#pragma once
// What the last fetch of each calendar link came to, kept for the settings' calendar rows: a
// link that gives no meetings says why, as a kind the pages word in the user's language (its
// server out of reach, its address unknown, no calendar in the answer, the server's refusal...),
// with the HTTP client's own text kept only as a detail. The fetches write it as they finish;
// any thread reads it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::calendar {

struct FeedOutcome {
  // The wire names follow this order (the command types' table); add new kinds before the two
  // that only link_states gives.
  enum class Kind {
    Read,          // answered with a calendar; `events` of it fell in the window
    Unreachable,   // no connection to its server: refused, no route, or a proxy out of reach
    NotFound,      // the link's host name is known to no name server
    TimedOut,      // no whole answer within the time allowed
    Tls,           // the secure connection failed: a certificate refused, no common protocol
    HttpError,     // the server answered with a status outside 200-299 (`status`)
    TooLarge,      // the answer is larger than a feed may be
    NotACalendar,  // a server answered, with something that is no iCalendar document
    Failed,        // broken some other way: a cut connection, too many redirects...
    // Only in link_states, never recorded by a fetch:
    NotALink,    // the text the user stored is no calendar link: it is never fetched
    NotReadYet,  // a link not fetched yet in this run
  };
  Kind kind = Kind::Read;
  std::string reason;  // the failure in the client's words, without the link; empty when read
  size_t events = 0;
  int status = 0;  // HttpError: the HTTP status the server gave; 0 otherwise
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
  int status = 0;
};
// The links in their stored order, each with its last outcome (NotALink, NotReadYet where none).
std::vector<CalendarLinkState> link_states(const std::vector<std::string>& urls);

// The kind of a failed transfer, from the client's code alone: NotFound, Unreachable, TimedOut,
// Tls, TooLarge or, for any other code, Failed.
FeedOutcome::Kind transfer_failure_kind(int curl_code);

// Whether a feed's text is an iCalendar document: a BEGIN:VCALENDAR line at its start, after
// white space and a byte-order mark.
bool looks_like_calendar(std::string_view text);

// Whether a link as the user typed it can be a calendar subscription: an http(s) or webcal(s)
// link with a host.
bool is_feed_link(std::string_view typed);

}  // namespace velto::calendar
