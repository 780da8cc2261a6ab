#include "notetaker/calendar/feed_fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <thread>

#include "support/log_capture.h"

namespace velto::calendar {
namespace {

constexpr int64_t kWindowStart = 1'772'323'200'000;  // 2026-03-01T00:00:00Z
constexpr int64_t kWindowEnd = kWindowStart + 31LL * 86'400'000;

std::string feed(const std::string& uid, const std::string& summary, const std::string& start) {
  return "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:" + uid + "\nSUMMARY:" + summary + "\nDTSTART:" + start +
         "\nEND:VEVENT\nEND:VCALENDAR\n";
}

// A calendar server on 127.0.0.1 with one route per behaviour.
class FeedServer {
 public:
  FeedServer() {
    server_.Get("/a.ics", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed("x", "Planning", "20260305T100000Z"), "text/calendar");
    });
    server_.Get("/b.ics", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        accept_ = req.get_header_value("accept");
        agent_ = req.get_header_value("User-Agent");
      }
      res.set_content(feed("x", "Planning", "20260305T100000Z") + feed("y", "Review", "20260304T100000Z"),
                      "text/calendar");
    });
    server_.Get("/secret-token-123/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1001, 'x'), "text/calendar");
    });
    server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      std::string body = feed("e", "Exact", "20260306T100000Z");
      body.resize(1000, '\n');
      res.set_content(body, "text/calendar");
    });
    server_.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/calendar", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 1200) {
          sink.done();
          return true;
        }
        std::string chunk(300, '\n');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server_.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed("l", "Caf\xE9", "20260307T100000Z"), "text/calendar");
    });
    server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/feed.ics");
    });
    server_.Get("/to-a", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/a.ics"); });
    // Answers long after the client's time limit, or as soon as the server is taken down.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        released_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_; });
      }
      res.set_content(feed("s", "Slow", "20260305T100000Z"), "text/calendar");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FeedServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string accept() {
    std::lock_guard lock(mu_);
    return accept_;
  }
  std::string agent() {
    std::lock_guard lock(mu_);
    return agent_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string accept_, agent_;  // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  std::condition_variable released_;
};

FeedClientOptions fast_options() {
  FeedClientOptions o;
  o.max_bytes = 1000;
  o.timeout = std::chrono::milliseconds(500);
  return o;
}

TEST(FeedFetch, MergesFeedsInOrderWithoutDuplicatesAndSkipsFailures) {
  FeedServer server;
  testing_support::LogCapture logs;
  auto events = fetch_calendar_events({server.url("/a.ics"), "  " + server.url("/b.ics") + " ",
                                       server.url("/secret-token-123/missing"), "ftp://127.0.0.1/x.ics", "calendar.example",
                                       ""},
                                      kWindowStart, kWindowEnd, fast_options());
  std::vector<std::string> titles;
  for (const auto& e : events) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Review", "Planning"}));
  EXPECT_EQ(server.accept(), "text/calendar, text/plain, */*");
  EXPECT_EQ(server.agent(), "Velto-Notetaker/1.0");

  auto messages = logs.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "calendar: ignoring invalid calendar URL"), 3);
  EXPECT_TRUE(logs.contains("calendar: fetching feed from 127.0.0.1 failed: HTTP 404 Not Found"));
  EXPECT_FALSE(logs.contains("secret-token-123")) << "a feed's full URL must never be logged";
}

TEST(FeedFetch, FailureReasonsTable) {
  FeedServer server;
  struct Case {
    std::string path;
    std::optional<std::string> reason;  // nothing: the feed succeeds
  } cases[] = {
      {"/big", "feed larger than 5 MB"},
      {"/big-chunked", "feed larger than 5 MB"},
      {"/exact", std::nullopt},
      {"/to-ftp", "Protocol \"ftp\" not supported"},
      {"/to-a", std::nullopt},
      {"/slow", "Operation timed out"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture logs;
    auto events = fetch_calendar_feed(server.url(c.path), kWindowStart, kWindowEnd, fast_options());
    EXPECT_EQ(events.has_value(), !c.reason.has_value()) << c.path;
    if (c.reason) {
      EXPECT_TRUE(logs.contains("calendar: fetching feed from 127.0.0.1 failed: ")) << c.path;
      EXPECT_TRUE(logs.contains(*c.reason)) << c.path << ": " << (logs.lines().empty() ? "" : logs.lines()[0]);
    } else {
      EXPECT_EQ(events->size(), 1u) << c.path;
    }
  }
}

TEST(FeedFetch, InvalidUtf8IsReplacedNotRejected) {
  FeedServer server;
  auto events = fetch_calendar_feed(server.url("/latin1"), kWindowStart, kWindowEnd, fast_options());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].title, "Caf\xEF\xBF\xBD");
}

TEST(FeedFetch, UrlNormalisation) {
  struct Case {
    const char* typed;
    std::optional<std::string> url;
  } cases[] = {{"  WEBCAL://Cal.Example.com/Path/A.ics ", "https://Cal.Example.com/Path/A.ics"},
               {"webcals://x.org/a", "https://x.org/a"},
               {"HTTP://x.org/a", "HTTP://x.org/a"},
               {"ftp://x.org/a", std::nullopt},
               {"x.org/a", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(normalize_feed_url(c.typed), c.url) << c.typed;
}

TEST(FeedFetch, StatusTexts) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(FeedFetch, NoUrlsNoRequests) { EXPECT_TRUE(fetch_calendar_events({}, kWindowStart, kWindowEnd).empty()); }

}  // namespace
}  // namespace velto::calendar
