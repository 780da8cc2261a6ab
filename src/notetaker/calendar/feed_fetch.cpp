/*
 * Downloads calendar feeds over HTTP(S) with libcurl and turns them into one list of events for a
 * time window. Typed addresses are normalised and cut to a maximum number; then a small pool of
 * threads takes them by a shared counter, each blocking on one transfer before it decodes, checks
 * and parses the body. Size, status and stop checks run inside the transfer, in callbacks that
 * share one state object with the fetching function. A failed feed leaves a log line with its host
 * and a recorded outcome, and adds no events.
 */
#include "notetaker/calendar/feed_fetch.h"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/log.h"
#include "notetaker/calendar/feed_outcomes.h"
#include "notetaker/calendar/log_target.h"
#include "notetaker/calendar/meeting_links.h"
#include "notetaker/calendar/recurrence.h"
#include "utils/utf8.h"

namespace velto::calendar {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Workers can reach their first feed together, so call_once makes the later ones wait until
// libcurl's global set-up is complete.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State one transfer shares with its callbacks. curl_easy_perform blocks and runs them on the
// calling thread, so the fields need no lock.
struct Transfer {
  CURL* curl = nullptr;
  size_t max_bytes = 0;
  std::string body;
  std::optional<FeedOutcome> failure;  // set when the write callback stopped the transfer
  std::stop_token stop;
};

FeedOutcome http_error(long code) {
  return {FeedOutcome::Kind::HttpError, "HTTP " + http_status_text(code), 0, static_cast<int>(code)};
}
FeedOutcome too_large() { return {FeedOutcome::Kind::TooLarge, "feed larger than 5 MB", 0}; }

// The client calls it about once a second while it waits and after every piece it moves: a
// stop request aborts the transfer there.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Returning fewer bytes than were handed over makes libcurl end the transfer with a mere write
// error, so each refusal first stores its own reason in `failure`.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) {
    t->failure = http_error(code);
    return 0;
  }
  // Counts the bytes that arrive, which covers answers declaring no length. With a limit of 1000,
  // pieces of 300 pass up to 900 and the fourth is refused; exactly 1000 bytes pass.
  if (t->body.size() + n > t->max_bytes) {
    t->failure = too_large();
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// The client's error text with the URL taken out: only hosts may reach the log.
std::string error_text(CURLcode code, const char* buffer, const std::string& url) {
  std::string text = (buffer && *buffer) ? buffer : curl_easy_strerror(code);
  // Ends because an http(s) address cannot occur inside the placeholder that replaces it.
  for (size_t pos; (pos = text.find(url)) != std::string::npos;) text.replace(pos, url.size(), "<url>");
  return text;
}

std::string host_for_messages(const std::string& url) {
  auto parts = split_url(url);
  return parts ? parts->host : std::string("unknown host");
}

}  // namespace

std::string http_status_text(long code) {
  // Built once, on first use, and only read afterwards, so workers can search it at the same time.
  static const std::map<long, const char*> kPhrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  auto it = kPhrases.find(code);
  return std::to_string(code) + " " + (it == kPhrases.end() ? "<unknown status code>" : it->second);
}

std::optional<std::string> normalize_feed_url(std::string_view typed) {
  std::string url(trim_unicode(typed));
  // The lengths 10 and 9 cover the scheme with its "://". The rest keeps its letter case, since
  // paths can depend on it.
  if (istarts_with_ascii(url, "webcals://")) url.replace(0, 10, "https://");
  else if (istarts_with_ascii(url, "webcal://")) url.replace(0, 9, "https://");
  if (!istarts_with_ascii(url, "https://") && !istarts_with_ascii(url, "http://")) return std::nullopt;
  return url;
}

std::optional<std::vector<CalendarEvent>> fetch_calendar_feed(const std::string& url, int64_t window_start_ms,
                                                              int64_t window_end_ms, const FeedClientOptions& options,
                                                              std::stop_token stop) {
  global_init_once();
  const std::string host = host_for_messages(url);
  // The failure exit: the reason is logged before the outcome is moved into the record.
  auto fail = [&](FeedOutcome outcome) -> std::optional<std::vector<CalendarEvent>> {
    log::warn(kTarget, "calendar: fetching feed from {} failed: {}", host, outcome.reason);
    record_feed_outcome(url, std::move(outcome));
    return std::nullopt;
  };
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail({FeedOutcome::Kind::Failed, "could not create a request", 0});
  // libcurl keeps a pointer to this list, not a copy, so it has to live until the transfer is
  // done.
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "accept: text/calendar, text/plain, */*"));

  Transfer t;
  t.curl = curl.get();
  t.max_bytes = options.max_bytes;
  t.stop = stop;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Velto-Notetaker/1.0");
  // curl_easy_setopt is variadic and reads a long here, so the cast matters; the L suffixes below
  // serve the same need.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which does not work with transfers on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Subscriptions are plain web links: only HTTP(S), on the first request and on redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress reporting is off by default; without this line on_progress would not run and a stop
  // request could not interrupt a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  // The order of these checks matters. A stop also shows up as a failed transfer, but must be
  // neither logged nor recorded; a reason stored by on_body says more than the write error in
  // `rc`.
  if (stop.stop_requested()) return std::nullopt;
  if (t.failure) return fail(std::move(*t.failure));
  if (rc == CURLE_FILESIZE_EXCEEDED) return fail(too_large());
  if (rc != CURLE_OK) return fail({transfer_failure_kind(rc), error_text(rc, errbuf, url), 0});
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // An error answer with an empty body never reaches on_body, so its status is checked here too.
  if (code < 200 || code > 299) return fail(http_error(code));
  std::string text = utf8_lossy(t.body);
  // Frees the raw bytes before parsing, so that two copies of a large feed are not held meanwhile.
  t.body = std::string();
  if (!looks_like_calendar(text)) return fail({FeedOutcome::Kind::NotACalendar, "the answer is not a calendar", 0});
  auto events = parse_ics(text, window_start_ms, window_end_ms, stop);
  // The parser gets the stop token as well, so after a stop its events may be incomplete: they are
  // dropped and not recorded as a reading.
  if (stop.stop_requested()) return std::nullopt;
  record_feed_outcome(url, {FeedOutcome::Kind::Read, "", events.size()});
  return events;
}

std::vector<CalendarEvent> fetch_calendar_events(const std::vector<std::string>& urls, int64_t window_start_ms,
                                                 int64_t window_end_ms, const FeedClientOptions& options,
                                                 std::stop_token stop, const FeedFinished& on_feed) {
  std::mutex mu;
  std::vector<CalendarEvent> merged;  // guarded by mu; filled in finishing order
  // Told under mu, so the caller hears of one feed at a time.
  auto finished = [&](size_t index, std::optional<std::vector<CalendarEvent>> events) {
    std::lock_guard lock(mu);
    // The callback must come before the merge, which moves the events away. It runs with the mutex
    // held, so a slow one delays the other workers.
    if (on_feed) on_feed(index, events);
    if (events)
      merged.insert(merged.end(), std::make_move_iterator(events->begin()), std::make_move_iterator(events->end()));
  };

  std::vector<std::pair<size_t, std::string>> feeds;  // place in `urls`, address to fetch
  for (size_t i = 0; i < urls.size(); ++i) {
    // Only accepted addresses count towards the limit. With 8 valid ones and a limit of 5, the
    // loop gets here at i = 5, warns of 3 left out and reports places 5, 6 and 7 without events.
    if (feeds.size() >= options.max_feeds) {
      log::warn(kTarget, "calendar: only the first {} calendar addresses are fetched; {} left out", options.max_feeds,
                urls.size() - i);
      for (; i < urls.size(); ++i) finished(i, std::nullopt);
      break;
    }
    auto url = normalize_feed_url(urls[i]);
    if (!url) {
      log::warn(kTarget, "calendar: ignoring invalid calendar URL");
      finished(i, std::nullopt);
      continue;
    }
    feeds.emplace_back(i, std::move(*url));
  }

  // Each worker takes the next feed not yet taken until none is left.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to one worker only. The counter may run past the end, which just
    // ends the loop.
    for (size_t k; !stop.stop_requested() && (k = next.fetch_add(1)) < feeds.size();) {
      std::optional<std::vector<CalendarEvent>> events;
      // An exception leaving a thread's function would end the program; caught here, it costs one
      // feed and the worker goes on.
      try {
        events = fetch_calendar_feed(feeds[k].second, window_start_ms, window_end_ms, options, stop);
      } catch (const std::exception& e) {
        log::warn(kTarget, "calendar: feed task failed: {}", e.what());
      }
      finished(feeds[k].first, std::move(events));
    }
  };
  std::vector<std::thread> workers;
  // Never more threads than feeds, and a limit of 0 counts as 1: 3 feeds with a limit of 8 get 3
  // threads.
  const size_t wanted = std::min(feeds.size(), std::max<size_t>(options.max_at_once, 1));
  for (size_t w = 0; w < wanted; ++w) {
    // If the system refuses a thread, those already started still work through all the feeds.
    try {
      workers.emplace_back(work);
    } catch (const std::system_error& e) {
      log::warn(kTarget, "calendar: feed task failed: {}", e.what());
      break;
    }
  }
  // Without a thread to give, the feeds are fetched here, one after another.
  if (workers.empty()) work();
  // The threads use this function's locals by reference, so all must end before it returns; after
  // that `merged` needs no lock.
  for (auto& t : workers) t.join();
  return sort_and_dedupe_events(std::move(merged));
}

}  // namespace velto::calendar
