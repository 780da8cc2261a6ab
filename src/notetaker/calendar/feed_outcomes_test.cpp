/*
 * Runs real fetches against small servers on the loopback address and checks the outcome recorded
 * for each link, then checks the classifiers by table. OutcomeServer answers with good, wrong and
 * oversized bodies, while SilentPort accepts connections and stays mute to force a timeout. The
 * outcome map is shared by the whole process, so the tests tell their entries apart by URL.
 */
#include "notetaker/calendar/feed_outcomes.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "notetaker/calendar/feed_fetch.h"
#include "support/loopback_port.h"

namespace velto::calendar {

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stand in FeedOutcome's own namespace and not in the unnamed one below.
void PrintTo(const FeedOutcome& o, std::ostream* out) {
  *out << "{kind " << static_cast<int>(o.kind) << ", \"" << o.reason << "\", " << o.events << " events, status "
       << o.status << "}";
}

namespace {

constexpr int64_t kOutcomeWindowStart = 1'772'323'200'000;  // 2026-03-01T00:00:00Z
// 31 days of 86,400,000 ms each, which ends the window at 2026-04-01T00:00:00Z; the served event
// of 5 March falls inside.
constexpr int64_t kOutcomeWindowEnd = kOutcomeWindowStart + 31LL * 86'400'000;

// A calendar, a web page, a refusal, an empty answer and one too large, on 127.0.0.1.
class OutcomeServer {
 public:
  OutcomeServer() {
    // The body opens with a byte-order mark and an empty line, so this link reads as a calendar
    // only if both are skipped before the marker is looked for.
    server_.Get("/team.ics", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "\xEF\xBB\xBF\r\nBEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Planning\r\n"
          "DTSTART:20260305T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
          "text/calendar");
    });
    server_.Get("/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Sign in</title>", "text/html");
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    server_.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
    server_.Get("/huge.ics", [](const httplib::Request&, httplib::Response& res) {
      // 17 bytes of header line plus 4096 line feeds make 4113 bytes, just over the limit the test
      // sets. The text starts like a calendar, so size alone decides the outcome.
      res.set_content("BEGIN:VCALENDAR\r\n" + std::string(kSmallFeed, '\n'), "text/calendar");
    });
    // Binding before the thread starts makes the port known to url() at once. listen_after_bind
    // blocks, hence the thread, and the wait for is_running keeps a test from fetching before the
    // server takes requests.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~OutcomeServer() {
    // stop() makes listen_after_bind return; joining first would wait for ever, and destroying a
    // thread that is still joinable ends the process.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The same server asked for a secure connection, which it does not speak.
  std::string secure_url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  static constexpr size_t kSmallFeed = 4096;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 whose connections the kernel takes but nobody ever answers.
class SilentPort {
 public:
  // Listens but never calls accept: the kernel completes the handshake into the backlog, so a
  // client connects and then waits for an answer that does not come.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for any free one, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // If one of these steps fails, port_ stays 0, and the test asserts on that before it uses the
    // port.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Each link's last fetch says what it gave: its meetings, or the kind of failure the pages word
// (the client's own text kept beside it, never with the link in it).
TEST(FeedOutcomes, EachFetchSaysWhatItsLinkGave) {
  OutcomeServer server;
  const int refusing = testing_support::unused_loopback_port();
  ASSERT_NE(refusing, 0);
  using K = FeedOutcome::Kind;
  struct Case {
    std::string url;
    K kind;
    size_t events;
    int status;
    const char* reason;  // none: the client's own text, which must say something
  } cases[] = {
      {server.url("/team.ics"), K::Read, 1, 0, ""},
      {server.url("/login"), K::NotACalendar, 0, 0, "the answer is not a calendar"},
      {server.url("/empty"), K::NotACalendar, 0, 0, "the answer is not a calendar"},
      {server.url("/gone"), K::HttpError, 0, 410, "HTTP 410 Gone"},
      {server.url("/nowhere.ics"), K::HttpError, 0, 404, "HTTP 404 Not Found"},
      {server.url("/huge.ics"), K::TooLarge, 0, 0, "feed larger than 5 MB"},
      // Nothing listens on that port of this computer: the connection is refused.
      {"http://127.0.0.1:" + std::to_string(refusing) + "/x.ics", K::Unreachable, 0, 0, nullptr},
      // No name server knows a name under .invalid.
      {"https://calendar.velto-test.invalid/team.ics", K::NotFound, 0, 0, nullptr},
      {server.secure_url("/team.ics"), K::Tls, 0, 0, nullptr},
  };
  std::vector<std::string> urls;
  for (const auto& c : cases) urls.push_back(c.url);
  FeedClientOptions options;
  // The lowered limit lets a body of about 4 KB count as too large, while the other answers stay
  // far below it.
  options.max_bytes = OutcomeServer::kSmallFeed;
  const auto events = fetch_calendar_events(urls, kOutcomeWindowStart, kOutcomeWindowEnd, options);
  // Nine links are fetched in one call and only the first holds an event, so failing links must
  // neither add events nor lose those of the good one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Planning");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The lookup uses the URL as written in the table, which works because these links are already
    // in the form the outcomes are filed under.
    const auto got = last_feed_outcome(c.url);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, c.kind) << got->reason;
    EXPECT_EQ(got->events, c.events);
    EXPECT_EQ(got->status, c.status);
    if (c.reason)
      EXPECT_EQ(got->reason, c.reason);
    else
      EXPECT_FALSE(got->reason.empty());
    // The reason may be shown or logged beside the row, so no message, fixed or from curl, may
    // carry the link itself.
    EXPECT_EQ(got->reason.find(c.url), std::string::npos) << got->reason;
  }
  // A path on the same server that was never asked for has no entry: outcomes belong to whole
  // URLs, not to hosts.
  EXPECT_FALSE(last_feed_outcome(server.url("/never-fetched")));
}

// A server that takes the connection and never answers runs the fetch out of time.
TEST(FeedOutcomes, AServerThatNeverAnswersRunsOutOfTime) {
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/team.ics";
  FeedClientOptions options;
  // Short enough to keep the test quick; the loopback connection itself succeeds at once, so the
  // time runs out waiting for the answer.
  options.timeout = std::chrono::milliseconds(300);
  // A failed fetch returns an empty result; the cause is found only in the recorded outcome.
  EXPECT_FALSE(fetch_calendar_feed(url, kOutcomeWindowStart, kOutcomeWindowEnd, options));
  const auto got = last_feed_outcome(url);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, FeedOutcome::Kind::TimedOut) << got->reason;
  EXPECT_FALSE(got->reason.empty());
}

// The kind comes from the client's code, never from its words.
TEST(FeedOutcomes, TransferFailuresAreToldApartByTheirCode) {
  using K = FeedOutcome::Kind;
  struct Case {
    CURLcode code;
    K kind;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, K::NotFound}, {CURLE_COULDNT_RESOLVE_PROXY, K::Unreachable},
      {CURLE_COULDNT_CONNECT, K::Unreachable},   {CURLE_OPERATION_TIMEDOUT, K::TimedOut},
      {CURLE_SSL_CONNECT_ERROR, K::Tls},         {CURLE_PEER_FAILED_VERIFICATION, K::Tls},
      {CURLE_SSL_CACERT_BADFILE, K::Tls},        {CURLE_FILESIZE_EXCEEDED, K::TooLarge},
      {CURLE_TOO_MANY_REDIRECTS, K::Failed},     {CURLE_GOT_NOTHING, K::Failed},
      {CURLE_UNSUPPORTED_PROTOCOL, K::Failed},   {CURLE_RECV_ERROR, K::Failed},
  };
  // The last rows of the table have no case of their own in the switch and check its default.
  for (const auto& c : cases) EXPECT_EQ(transfer_failure_kind(c.code), c.kind) << curl_easy_strerror(c.code);
}

TEST(FeedOutcomes, WhatIsALinkAndWhatIsACalendar) {
  // Covers upper-case schemes and outer spaces, which are accepted, and a missing scheme, a
  // foreign scheme and an empty host, which are not.
  struct Link {
    const char* typed;
    bool link;
  } links[] = {
      {"https://calendar.example.com/a.ics", true},
      {"  WEBCAL://p01.icloud.com/published/2/x ", true},
      {"webcals://example.com/c.ics", true},
      {"http://127.0.0.1:1/x.ics", true},
      {"not a calendar link", false},
      {"calendar.example.com/a.ics", false},
      {"ftp://example.com/a.ics", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& l : links) EXPECT_EQ(is_feed_link(l.typed), l.link) << l.typed;
  // The marker counts in either letter case after a byte-order mark and white space, but not in
  // the middle of a page, and another component's BEGIN line is not enough.
  struct Text {
    const char* text;
    bool calendar;
  } texts[] = {
      {"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", true},
      {"\xEF\xBB\xBF  \r\n begin:vcalendar\nVERSION:2.0", true},
      {"<html>BEGIN:VCALENDAR</html>", false},
      {"", false},
      {"BEGIN:VEVENT", false},
  };
  for (const auto& t : texts) EXPECT_EQ(looks_like_calendar(t.text), t.calendar) << t.text;
}

}  // namespace
}  // namespace velto::calendar
