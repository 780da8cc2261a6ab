/*
 * Checks the feed fetch over real connections to a local HTTP server, which offers one path per
 * behaviour: good feeds, errors, oversized bodies, redirects and answers held back. Held routes
 * wait on condition variables under one mutex, so a test steers the order of events by waiting for
 * requests and releasing them. The tests compare the returned events with what the server saw and
 * what was logged. Where a test fetches on a thread of its own, the server is declared first, so
 * that it outlives that thread.
 */
#include "notetaker/calendar/feed_fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "support/log_capture.h"

namespace velto::calendar {
namespace {

constexpr int64_t kWindowStart = 1'772'323'200'000;  // 2026-03-01T00:00:00Z
// The window is 31 days, the whole of March 2026, so the events of 4 to 7 March used below all
// fall inside.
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
        // Handlers run on the server's threads while the test reads from its own, hence the lock;
        // the inner block frees it before the answer is built.
        std::lock_guard lock(mu_);
        accept_ = req.get_header_value("accept");
        agent_ = req.get_header_value("User-Agent");
      }
      // Two whole calendars in one body. The first event equals the one in /a.ics, which gives the
      // merge a duplicate to drop.
      res.set_content(feed("x", "Planning", "20260305T100000Z") + feed("y", "Review", "20260304T100000Z"),
                      "text/calendar");
    });
    server_.Get("/secret-token-123/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // One byte over the limit in fast_options, with the length declared in the header.
      res.set_content(std::string(1001, 'x'), "text/calendar");
    });
    server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      std::string body = feed("e", "Exact", "20260306T100000Z");
      // Padded with line feeds to exactly the limit, which must still be accepted.
      body.resize(1000, '\n');
      res.set_content(body, "text/calendar");
    });
    server_.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/calendar", [](size_t offset, httplib::DataSink& sink) {
        // Four pieces of 300 bytes make 1200. No length is declared, so the client can notice the
        // limit of 1000 only while it receives.
        if (offset >= 1200) {
          sink.done();
          return true;
        }
        std::string chunk(300, '\n');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server_.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // The byte E9 is "é" in Latin-1; followed by a line feed it is not valid UTF-8.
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
    // Held until the test ends (or for 10 s): a feed still being read when it is stopped.
    server_.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        ++held_;
        arrived_.notify_all();
        released_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_; });
        // Set only after the wait, so a test can tell whether the fetch came back before this
        // answer was due.
        held_answered_ = true;
      }
      res.set_content(feed("h", "Held", "20260305T100000Z"), "text/calendar");
    });
    // Feeds answered one at a time, as the test lets them go, so that every request the client
    // has sent is under way at the server meanwhile.
    server_.Get(R"(/gate/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        // Raised and compared under the mutex, so the maximum is the true number of requests that
        // overlapped.
        most_at_once_ = std::max(most_at_once_, ++gate_under_way_);
        ++gate_arrived_;
        arrived_.notify_all();
        released_.wait_for(lock, std::chrono::seconds(10), [this] { return gate_open_ > 0 || stopping_; });
        // gate_open_ counts passes. notify_all wakes every waiting request, but the one that takes
        // the pass lowers the count and the others go back to waiting.
        if (gate_open_ > 0) --gate_open_;
        --gate_under_way_;
        arrived_.notify_all();
      }
      res.set_content(feed("g" + std::string(req.matches[1]), "Gate", "20260305T100000Z"), "text/calendar");
    });
    // Binding before the thread starts makes the port known at once; the loop below then waits
    // until the server runs, so a test's first request finds it listening.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FeedServer() {
    {
      // The flag is set under the mutex so that no waiting handler misses it, and the handlers are
      // woken before the server stops. Otherwise the join could last until their 10 seconds are
      // up.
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
  bool held_answered() {
    std::lock_guard lock(mu_);
    return held_answered_;
  }
  // Waits until the held feed was asked for.
  bool wait_held() {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, std::chrono::seconds(30), [this] { return held_ > 0; });
  }
  // Waits until at least `n` gated feeds are under way, then lets one of them go.
  bool let_one_go_once(int n) {
    // With n = 2 a pass is given only while two requests are at the server together, which shows
    // that the client really overlaps them. False means they did not come within 30 seconds.
    std::unique_lock lock(mu_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return gate_under_way_ >= n; })) return false;
    ++gate_open_;
    released_.notify_all();
    return true;
  }
  int gate_arrived() {
    std::lock_guard lock(mu_);
    return gate_arrived_;
  }
  int most_at_once() {
    std::lock_guard lock(mu_);
    return most_at_once_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string accept_, agent_;  // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  int held_ = 0;                // guarded by mu_
  bool held_answered_ = false;  // guarded by mu_
  int gate_open_ = 0, gate_arrived_ = 0, gate_under_way_ = 0, most_at_once_ = 0;  // guarded by mu_
  // released_ wakes handlers that hold an answer back; arrived_ wakes tests waiting for a request.
  std::condition_variable released_, arrived_;
};

// Small limits keep the size and timeout cases quick. Tests that hold answers back raise the
// timeout, or it would end the transfer first.
FeedClientOptions fast_options() {
  FeedClientOptions o;
  o.max_bytes = 1000;
  o.timeout = std::chrono::milliseconds(500);
  return o;
}

TEST(FeedFetch, MergesFeedsInOrderWithoutDuplicatesAndSkipsFailures) {
  FeedServer server;
  testing_support::LogCapture logs;
  // Of the six addresses two give feeds, one answers 404, and three are refused before any
  // request: another scheme, no scheme and an empty text. The spaces around the second must be
  // trimmed.
  auto events = fetch_calendar_events({server.url("/a.ics"), "  " + server.url("/b.ics") + " ",
                                       server.url("/secret-token-123/missing"), "ftp://127.0.0.1/x.ics", "calendar.example",
                                       ""},
                                      kWindowStart, kWindowEnd, fast_options());
  std::vector<std::string> titles;
  for (const auto& e : events) titles.push_back(e.title);
  // Review starts on 4 March and Planning on 5 March, so the order is by start, not by feed.
  // Planning is in both feeds but appears once.
  EXPECT_EQ(titles, (std::vector<std::string>{"Review", "Planning"}));
  EXPECT_EQ(server.accept(), "text/calendar, text/plain, */*");
  EXPECT_EQ(server.agent(), "Velto-Notetaker/1.0");

  auto messages = logs.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "calendar: ignoring invalid calendar URL"), 3);
  EXPECT_TRUE(logs.contains("calendar: fetching feed from 127.0.0.1 failed: HTTP 404 Not Found"));
  EXPECT_FALSE(logs.contains("secret-token-123")) << "a feed's full URL must never be logged";
}

// Each feed is told of as it finishes, with its place in the list: its events, or none when it
// failed or its address was refused.
TEST(FeedFetch, EachFeedIsToldOfWithItsPlace) {
  FeedServer server;
  // The inner optional tells a feed reported without events from one never reported, which has no
  // entry at all.
  std::map<size_t, std::optional<size_t>> told;  // place, events
  fetch_calendar_events({server.url("/b.ics"), "ftp://127.0.0.1/x.ics", server.url("/missing"), server.url("/a.ics")},
                        kWindowStart, kWindowEnd, fast_options(), {},
                        [&](size_t index, const std::optional<std::vector<CalendarEvent>>& events) {
                          // No lock is needed here: the calls come one at a time, and the map is
                          // read after the fetch has returned.
                          EXPECT_FALSE(told.count(index)) << "told twice of " << index;
                          told[index] = events ? std::optional<size_t>(events->size()) : std::nullopt;
                        });
  // Counts are taken before the merge, so the event shared by the first and last feed counts in
  // both: 2 and 1.
  EXPECT_EQ(told, (std::map<size_t, std::optional<size_t>>{{0, 2}, {1, std::nullopt}, {2, std::nullopt}, {3, 1}}));
}

// However many addresses there are, a few are fetched at a time, and only the first ones at all.
TEST(FeedFetch, FeedsAreFetchedAFewAtATimeAndOnlyTheFirstOnes) {
  FeedServer server;
  FeedClientOptions options = fast_options();
  options.timeout = std::chrono::seconds(30);
  options.max_at_once = 2;
  options.max_feeds = 5;
  std::vector<std::string> urls;
  for (int i = 0; i < 8; ++i) urls.push_back(server.url("/gate/" + std::to_string(i)));
  testing_support::LogCapture logs;
  std::vector<size_t> told;
  std::vector<CalendarEvent> events;
  std::jthread fetch([&] {
    events = fetch_calendar_events(urls, kWindowStart, kWindowEnd, options, {},
                                   [&](size_t index, const std::optional<std::vector<CalendarEvent>>& got) {
                                     if (!got) told.push_back(index);
                                   });
  });
  // With 5, 4, 3 and 2 feeds left, two must be under way before one is let go. The last is alone,
  // and asking for two there would wait 30 seconds in vain.
  for (int left = 5; left > 0; --left) EXPECT_TRUE(server.let_one_go_once(std::min(left, 2)));
  fetch.join();
  EXPECT_EQ(events.size(), 5u);
  // Only five requests came in, so the addresses past the limit were not even asked for.
  EXPECT_EQ(server.gate_arrived(), 5);
  EXPECT_EQ(server.most_at_once(), 2);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<size_t>{5, 6, 7}));
  EXPECT_TRUE(logs.contains("calendar: only the first 5 calendar addresses are fetched; 3 left out"));
}

// A stop request ends a feed still being read (here, one whose server has not answered) and
// the fetch returns what came before it.
TEST(FeedFetch, AStopRequestEndsAFeedStillBeingRead) {
  FeedServer server;
  FeedClientOptions options = fast_options();
  options.timeout = std::chrono::seconds(30);
  std::stop_source stop;
  std::vector<CalendarEvent> events;
  std::mutex mu;
  std::condition_variable cv;
  bool first_told = false;
  std::jthread fetch([&] {
    events =
        fetch_calendar_events({server.url("/a.ics"), server.url("/held")}, kWindowStart, kWindowEnd, options,
                              stop.get_token(), [&](size_t index, const std::optional<std::vector<CalendarEvent>>&) {
                                std::lock_guard lock(mu);
                                // The held feed may be reported later with index 1, so the flag is
                                // kept once set.
                                first_told = first_told || index == 0;
                                cv.notify_all();
                              });
  });
  // The stop must come after the held request has reached the server and the first feed has been
  // reported. Any earlier, it could also cut off the first feed and leave no event to check.
  ASSERT_TRUE(server.wait_held());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return first_told; }));
  }
  stop.request_stop();
  fetch.join();
  // The handler answers after 10 seconds at the latest, so an answer still due here means that the
  // transfer was broken off, not waited out.
  EXPECT_FALSE(server.held_answered()) << "the fetch waited for the held feed's answer";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Planning");
}

// The two oversized paths must give the same reason whether or not a length was declared. The
// reasons for the redirect to ftp and the slow answer are libcurl's own wording, so a part of the
// message is enough.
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
    // A new capture for each row, so a message logged for an earlier one cannot satisfy a later
    // check.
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
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character: one bad byte becomes one such
  // character and the event is kept.
  EXPECT_EQ((*events)[0].title, "Caf\xEF\xBF\xBD");
}

TEST(FeedFetch, UrlNormalisation) {
  // The scheme is recognised in any letter case, host and path keep theirs, and a plain HTTP link
  // is not turned into https.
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
  // 599 has the form of a server error but no standard phrase, so the number is followed by the
  // fallback text.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

// With no addresses no thread is started; the work loop runs once on the calling thread, finds
// nothing to take and leaves the list empty.
TEST(FeedFetch, NoUrlsNoRequests) { EXPECT_TRUE(fetch_calendar_events({}, kWindowStart, kWindowEnd).empty()); }

}  // namespace
}  // namespace velto::calendar
