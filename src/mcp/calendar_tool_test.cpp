#include "mcp/calendar_tool.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include <thread>

#include "mcp/tool_registry.h"
#include "support/temp_dir.h"

namespace velto::mcp {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An ICS UTC date-time for an instant.
std::string ics_time(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string ics_date(int64_t ms) { return ics_time(ms).substr(0, 8); }

class CalendarServer {
 public:
  explicit CalendarServer(std::string body) {
    server_.Get("/cal.ics", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/calendar");
    });
    server_.Get("/gone.ics", [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CalendarServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string event(const std::string& uid, const std::string& title, const std::string& start, const std::string& end,
                  const std::string& extra = "") {
  return "BEGIN:VEVENT\nUID:" + uid + "\nSUMMARY:" + title + "\nDTSTART" + start + "\nDTEND" + end + "\n" + extra +
         "END:VEVENT\n";
}

void connect(const TempDir& dir, const std::vector<std::string>& urls) {
  write_file(dir.path() / "notetaker" / "settings.json", json{{"calendar_urls", urls}}.dump());
}

std::vector<std::string> titles(const ToolOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& m : outcome.value->at("meetings")) out.push_back(m["title"]);
  return out;
}

TEST(UpcomingMeetings, NoCalendarConnected) {
  TempDir dir;
  auto outcome = call_tool(dir.path(), "upcoming_meetings", json::object());
  EXPECT_EQ(outcome.error, "No calendar is connected in Velto (Settings > Calendars).");
  // The desktop notetaker's rules: a file it would discard connects no calendar here either.
  for (const char* text : {"{not json", "{\"calendar_urls\": [\"https://cal/x.ics\"], \"popup_lead_seconds\": -5}",
                           "{\"calendar_urls\": [\"https://cal/x.ics\"], \"auto_stop\": true, \"auto_stop\": true}"}) {
    write_file(dir.path() / "notetaker" / "settings.json", text);
    EXPECT_EQ(call_tool(dir.path(), "upcoming_meetings", json::object()).error,
              "No calendar is connected in Velto (Settings > Calendars).")
        << text;
  }
}

TEST(UpcomingMeetings, ListsWhatIsStillAheadWithinTheDays) {
  const int64_t now = now_ms(), hour = 3'600'000;
  std::string body = "BEGIN:VCALENDAR\n" +
                     event("running", "Running", ":" + ics_time(now - hour), ":" + ics_time(now + 10 * 60'000),
                           "ATTENDEE;CN=Ann:mailto:ann@x.org\nDESCRIPTION:https://zoom.us/j/123\n") +
                     event("ended", "Ended", ":" + ics_time(now - hour), ":" + ics_time(now - 60'000)) +
                     event("allday", "Holiday", ";VALUE=DATE:" + ics_date(now), ";VALUE=DATE:" + ics_date(now + 48 * hour)) +
                     event("later", "Tomorrow evening", ":" + ics_time(now + 30 * hour), ":" + ics_time(now + 31 * hour)) +
                     "END:VCALENDAR\n";
  CalendarServer server(body);
  TempDir dir;
  connect(dir, {server.url("/cal.ics")});

  auto one_day = call_tool(dir.path(), "upcoming_meetings", json::object());
  ASSERT_TRUE(one_day.ok()) << one_day.error;
  EXPECT_EQ(titles(one_day), std::vector<std::string>{"Running"});
  const auto& m = one_day.value->at("meetings")[0];
  EXPECT_EQ(m["people"], json::array({"Ann"}));
  EXPECT_EQ(m["join_url"], "https://zoom.us/j/123");
  EXPECT_EQ(m["declined"], false);
  EXPECT_FALSE(m.contains("id"));
  EXPECT_FALSE(m.contains("all_day"));

  struct Case {
    json days;
    std::vector<std::string> titles;
  } cases[] = {{0, {"Running"}}, {2, {"Running", "Tomorrow evening"}}, {30, {"Running", "Tomorrow evening"}},
               {2.5, {"Running"}}};
  for (const auto& c : cases) {
    auto outcome = call_tool(dir.path(), "upcoming_meetings", json{{"days", c.days}});
    ASSERT_TRUE(outcome.ok()) << c.days;
    EXPECT_EQ(titles(outcome), c.titles) << c.days;
  }
}

// The file may hold the record as an array of its fields in declaration order; the desktop
// notetaker reads that form, so the calendars it names are connected here too.
TEST(UpcomingMeetings, TheArrayFormOfTheSettingsFileIsRead) {
  const int64_t now = now_ms(), hour = 3'600'000;
  CalendarServer server("BEGIN:VCALENDAR\n" +
                        event("soon", "Soon", ":" + ics_time(now + hour), ":" + ics_time(now + 2 * hour)) +
                        "END:VCALENDAR\n");
  TempDir dir;
  write_file(dir.path() / "notetaker" / "settings.json", json::array({json::array({server.url("/cal.ics")}), true}).dump());
  auto outcome = call_tool(dir.path(), "upcoming_meetings", json::object());
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_EQ(titles(outcome), std::vector<std::string>{"Soon"});
  // The same calendar behind a repeated key connects nothing.
  write_file(dir.path() / "notetaker" / "settings.json",
             "{\"calendar_urls\": [\"" + server.url("/cal.ics") + "\"], \"calendar_urls\": []}");
  EXPECT_EQ(call_tool(dir.path(), "upcoming_meetings", json::object()).error,
            "No calendar is connected in Velto (Settings > Calendars).");
}

// A feed of thousands of daily events (or of huge titles) gives one answer of bounded size
// that says how much it left out; the meetings it lists are the first ones in calendar order.
TEST(UpcomingMeetings, OneAnswerIsBoundedAndSaysWhatItLeftOut) {
  const int64_t now = now_ms(), hour = 3'600'000;
  struct Case {
    const char* what;
    int events;
    size_t title_bytes;
    int days;
    size_t found;  // meetings in the window
    size_t listed;  // 0: as many as fit in 512 KB
  } cases[] = {
      // A feed gives its first 5000 occurrences: the count from there on is a lower bound.
      {"daily events", 4000, 8, 14, 5000, 500},
      // Titles as long as a feed's events keep (1 KB): the answer's bytes run out first.
      {"long titles", 600, 1000, 1, 600, 0},
      {"just fits", 500, 8, 1, 500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = "BEGIN:VCALENDAR\n";
    for (int i = 0; i < c.events; ++i) {
      std::string title = fmt::format("{:0{}d}", i, c.title_bytes);
      // Each starts a second after the one before, so calendar order is the event number.
      const int64_t start = now + hour + i * 1000LL;
      body += event("e" + std::to_string(i), title, ":" + ics_time(start), ":" + ics_time(start + hour),
                    "RRULE:FREQ=DAILY\n");
    }
    body += "END:VCALENDAR\n";
    CalendarServer server(body);
    TempDir dir;
    connect(dir, {server.url("/cal.ics")});
    auto outcome = call_tool(dir.path(), "upcoming_meetings", json{{"days", c.days}});
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    const json& meetings = outcome.value->at("meetings");
    ASSERT_FALSE(meetings.empty());
    // Every meeting of a case has the same size: the answer stops at the last one that fits.
    const size_t each = dump_compact(meetings[0]).size() + 1, cap = 512 * 1024;
    const size_t listed = c.listed ? c.listed : cap / each;
    EXPECT_EQ(meetings.size(), listed);
    EXPECT_LE(meetings.size() * each, cap);
    for (size_t i = 0; i < meetings.size(); ++i)
      ASSERT_EQ(meetings[i]["title"], fmt::format("{:0{}d}", i, c.title_bytes)) << i;
    if (listed == c.found) {
      EXPECT_FALSE(outcome.value->contains("note")) << outcome.value->dump().substr(0, 200);
    } else {
      EXPECT_EQ(outcome.value->value("note", ""),
                fmt::format("Only the first {} of {}{} meetings are listed (one answer holds at most 500 meetings "
                            "and 512 KB); ask for fewer days to see the rest.",
                            listed, c.found >= 5000 ? "at least " : "", c.found));
    }
  }
}

TEST(UpcomingMeetings, EveryFeedFailingIsAnEmptyList) {
  CalendarServer server("");
  TempDir dir;
  connect(dir, {server.url("/gone.ics"), "ftp://127.0.0.1/x.ics"});
  auto outcome = call_tool(dir.path(), "upcoming_meetings", json::object());
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_EQ(*outcome.value, json({{"meetings", json::array()}}));
}

TEST(UpcomingMeetings, DefinitionIsTheOnlyOpenWorldTool) {
  for (const auto& def : tool_definitions()) {
    EXPECT_EQ(def["annotations"].value("openWorldHint", false), def["name"] == "upcoming_meetings") << def["name"];
  }
}

}  // namespace
}  // namespace velto::mcp
