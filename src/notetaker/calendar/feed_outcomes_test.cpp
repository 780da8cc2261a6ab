#include "notetaker/calendar/feed_outcomes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "notetaker/calendar/feed_fetch.h"

namespace velto::calendar {

void PrintTo(const FeedOutcome& o, std::ostream* out) {
  *out << "{kind " << static_cast<int>(o.kind) << ", \"" << o.reason << "\", " << o.events << " events}";
}

namespace {

constexpr int64_t kOutcomeWindowStart = 1'772'323'200'000;  // 2026-03-01T00:00:00Z
constexpr int64_t kOutcomeWindowEnd = kOutcomeWindowStart + 31LL * 86'400'000;

// A calendar, a web page, a refusal and an empty answer, on 127.0.0.1.
class OutcomeServer {
 public:
  OutcomeServer() {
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~OutcomeServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Each link's last fetch says what it gave: its meetings, or why it gave none.
TEST(FeedOutcomes, EachFetchSaysWhatItsLinkGave) {
  OutcomeServer server;
  using K = FeedOutcome::Kind;
  struct Case {
    std::string url;
    FeedOutcome want;
  } cases[] = {
      {server.url("/team.ics"), {K::Read, "", 1}},
      {server.url("/login"), {K::NotACalendar, "the answer is not a calendar", 0}},
      {server.url("/empty"), {K::NotACalendar, "the answer is not a calendar", 0}},
      {server.url("/gone"), {K::Failed, "HTTP 410 Gone", 0}},
      // Port 1 of this computer: nobody listens there.
      {"http://127.0.0.1:1/x.ics", {K::NoAnswer, "", 0}},
  };
  std::vector<std::string> urls;
  for (const auto& c : cases) urls.push_back(c.url);
  const auto events = fetch_calendar_events(urls, kOutcomeWindowStart, kOutcomeWindowEnd);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Planning");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = last_feed_outcome(c.url);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, c.want.kind);
    EXPECT_EQ(got->events, c.want.events);
    // The client's own words for a refused connection; the link itself is never in them.
    if (c.want.kind == K::NoAnswer) {
      EXPECT_NE(got->reason.find("onnect"), std::string::npos) << got->reason;
      EXPECT_EQ(got->reason.find(c.url), std::string::npos) << got->reason;
    } else {
      EXPECT_EQ(got->reason, c.want.reason);
    }
  }
  EXPECT_FALSE(last_feed_outcome(server.url("/never-fetched")));
}

TEST(FeedOutcomes, WhatIsALinkAndWhatIsACalendar) {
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
