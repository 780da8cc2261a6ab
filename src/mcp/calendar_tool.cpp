#include "mcp/calendar_tool.h"

#include <fmt/format.h>

#include "mcp/local_time.h"
#include "notetaker/calendar/feed_fetch.h"
#include "notetaker/calendar/recurrence.h"
#include "notetaker/settings/notetaker_settings.h"

namespace velto::mcp {
namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr uint32_t kMaxDays = 14;
// One answer is one line an assistant reads whole: a feed with thousands of events a day must
// not turn it into hundreds of megabytes. Far above what two weeks of a real calendar hold.
constexpr size_t kMaxMeetings = 500;
constexpr size_t kMaxMeetingBytes = 512 * 1024;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ToolOutcome upcoming_meetings(const std::filesystem::path& data_dir, const json& args) {
  auto urls = stored_calendar_urls(data_dir);
  if (urls.empty()) return ToolOutcome::failure("No calendar is connected in Velto (Settings > Calendars).");
  uint32_t days = whole_number_argument(args, "days", 1, kMaxDays, true);
  const int64_t now = now_ms();
  auto events = calendar::fetch_calendar_events(urls, now, now + static_cast<int64_t>(days) * kDayMs);
  json meetings = json::array();
  size_t kept_bytes = 0, found = 0;
  bool cut = false;
  for (const auto& e : events) {
    if (e.all_day || e.end_ms <= now) continue;
    ++found;
    if (cut) continue;
    json meeting{{"title", e.title},
                 {"start", format_local_time(e.start_ms)},
                 {"end", format_local_time(e.end_ms)},
                 {"people", e.attendees},
                 {"join_url", e.join_url ? json(*e.join_url) : json(nullptr)},
                 {"declined", e.declined}};
    const size_t bytes = dump_compact(meeting).size() + 1;
    if (meetings.size() >= kMaxMeetings || kept_bytes + bytes > kMaxMeetingBytes) {
      cut = true;
      continue;
    }
    kept_bytes += bytes;
    meetings.push_back(std::move(meeting));
  }
  json answer{{"meetings", std::move(meetings)}};
  // A feed gives at most its first kMaxEventsPerFeed occurrences, so from there on the count is
  // a lower bound.
  if (cut)
    answer["note"] = fmt::format(
        "Only the first {} of {}{} meetings are listed (one answer holds at most {} meetings and {} KB); ask for "
        "fewer days to see the rest.",
        answer["meetings"].size(), found >= calendar::kMaxEventsPerFeed ? "at least " : "", found, kMaxMeetings,
        kMaxMeetingBytes / 1024);
  return ToolOutcome::success(std::move(answer));
}

}  // namespace

std::vector<std::string> stored_calendar_urls(const std::filesystem::path& data_dir) {
  // The desktop notetaker's own reader: a file it would not accept connects no calendar here.
  return notetaker::load_notetaker_settings(data_dir / "notetaker" / notetaker::kNotetakerSettingsFile).calendar_urls;
}

McpTool upcoming_meetings_tool() {
  json props{{"days", argument_schema("integer", "How many days ahead (default 1, max 14).")}};
  return {"upcoming_meetings",
          make_tool_definition("upcoming_meetings",
                               "Meetings coming up on the calendars connected to Velto, with people and video links.",
                               std::move(props), /*open_world=*/true),
          upcoming_meetings};
}

}  // namespace velto::mcp
