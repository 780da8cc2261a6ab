/*
 * Keeps the result of the latest fetch of each feed link in one process-wide map behind a mutex.
 * Fetches write through record_feed_outcome under the normalised link; last_feed_outcome hands
 * back a copy, and link_states joins those copies to the links as stored. The other functions hold
 * no state: they sort curl codes into kinds, test how a text begins and test whether a typed link
 * can be a feed.
 */
#include "notetaker/calendar/feed_outcomes.h"

#include <curl/curl.h>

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
  // Allocated once and never destroyed, so a thread still running while the process exits finds
  // the mutex and the map intact.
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
  // The copy is made before the lock is released, so a later record for the same link cannot
  // change it.
  return it->second;
}

std::vector<CalendarLinkState> link_states(const std::vector<std::string>& urls) {
  std::vector<CalendarLinkState> out;
  for (const auto& typed : urls) {
    CalendarLinkState state{typed};
    // This test must come first: it passes only when normalize_feed_url gave a value, which the
    // dereference in the next branch needs. A link with no outcome falls through both branches and
    // stays NotReadYet.
    if (!is_feed_link(typed)) {
      state.state = FeedOutcome::Kind::NotALink;
    } else if (auto last = last_feed_outcome(*normalize_feed_url(typed))) {
      state.state = last->kind;
      state.reason = last->reason;
      state.events = last->events;
      state.status = last->status;
    }
    out.push_back(std::move(state));
  }
  return out;
}

FeedOutcome::Kind transfer_failure_kind(int curl_code) {
  using K = FeedOutcome::Kind;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST: return K::NotFound;
    // A proxy the system names but cannot reach keeps every calendar out of reach alike.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return K::Unreachable;
    case CURLE_OPERATION_TIMEDOUT: return K::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return K::Tls;
    case CURLE_FILESIZE_EXCEEDED: return K::TooLarge;
    default: return K::Failed;
  }
}

bool looks_like_calendar(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Only white space may stand before the marker; an empty or blank text finds no start.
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
