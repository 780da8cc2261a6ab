#include "notetaker/calendar/feed_fetch.h"

#include <curl/curl.h>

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

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  size_t max_bytes = 0;
  std::string body;
  std::optional<std::string> failure;  // set when the write callback stopped the transfer
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) {
    t->failure = "HTTP " + http_status_text(code);
    return 0;
  }
  if (t->body.size() + n > t->max_bytes) {
    t->failure = "feed larger than 5 MB";
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// The client's error text with the URL taken out: only hosts may reach the log.
std::string error_text(CURLcode code, const char* buffer, const std::string& url) {
  std::string text = (buffer && *buffer) ? buffer : curl_easy_strerror(code);
  for (size_t pos; (pos = text.find(url)) != std::string::npos;) text.replace(pos, url.size(), "<url>");
  return text;
}

// The failures where no server answered at all.
bool no_answer(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_OPERATION_TIMEDOUT;
}

std::string host_for_messages(const std::string& url) {
  auto parts = split_url(url);
  return parts ? parts->host : std::string("unknown host");
}

}  // namespace

std::string http_status_text(long code) {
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
  if (istarts_with_ascii(url, "webcals://")) url.replace(0, 10, "https://");
  else if (istarts_with_ascii(url, "webcal://")) url.replace(0, 9, "https://");
  if (!istarts_with_ascii(url, "https://") && !istarts_with_ascii(url, "http://")) return std::nullopt;
  return url;
}

std::optional<std::vector<CalendarEvent>> fetch_calendar_feed(const std::string& url, int64_t window_start_ms,
                                                              int64_t window_end_ms,
                                                              const FeedClientOptions& options) {
  global_init_once();
  const std::string host = host_for_messages(url);
  auto fail = [&](const std::string& reason,
                  FeedOutcome::Kind kind = FeedOutcome::Kind::Failed) -> std::optional<std::vector<CalendarEvent>> {
    log::warn(kTarget, "calendar: fetching feed from {} failed: {}", host, reason);
    record_feed_outcome(url, {kind, reason, 0});
    return std::nullopt;
  };
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("could not create a request");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "accept: text/calendar, text/plain, */*"));

  Transfer t;
  t.curl = curl.get();
  t.max_bytes = options.max_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Velto-Notetaker/1.0");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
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

  CURLcode rc = curl_easy_perform(c);
  if (t.failure) return fail(*t.failure);
  if (rc == CURLE_FILESIZE_EXCEEDED) return fail("feed larger than 5 MB");
  if (rc != CURLE_OK)
    return fail(error_text(rc, errbuf, url), no_answer(rc) ? FeedOutcome::Kind::NoAnswer : FeedOutcome::Kind::Failed);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return fail("HTTP " + http_status_text(code));
  const std::string text = utf8_lossy(t.body);
  if (!looks_like_calendar(text)) return fail("the answer is not a calendar", FeedOutcome::Kind::NotACalendar);
  auto events = parse_ics(text, window_start_ms, window_end_ms);
  record_feed_outcome(url, {FeedOutcome::Kind::Read, "", events.size()});
  return events;
}

std::vector<CalendarEvent> fetch_calendar_events(const std::vector<std::string>& urls, int64_t window_start_ms,
                                                 int64_t window_end_ms, const FeedClientOptions& options) {
  std::mutex mu;
  std::vector<CalendarEvent> merged;  // guarded by mu; filled in finishing order
  std::vector<std::thread> tasks;
  for (const auto& typed : urls) {
    auto url = normalize_feed_url(typed);
    if (!url) {
      log::warn(kTarget, "calendar: ignoring invalid calendar URL");
      continue;
    }
    try {
      tasks.emplace_back([&, url = *url] {
        try {
          auto events = fetch_calendar_feed(url, window_start_ms, window_end_ms, options);
          if (!events) return;
          std::lock_guard lock(mu);
          merged.insert(merged.end(), std::make_move_iterator(events->begin()), std::make_move_iterator(events->end()));
        } catch (const std::exception& e) {
          log::warn(kTarget, "calendar: feed task failed: {}", e.what());
        }
      });
    } catch (const std::system_error& e) {
      log::warn(kTarget, "calendar: feed task failed: {}", e.what());
    }
  }
  for (auto& t : tasks) t.join();
  return sort_and_dedupe_events(std::move(merged));
}

}  // namespace velto::calendar
