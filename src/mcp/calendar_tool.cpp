#include "mcp/calendar_tool.h"

#include "mcp/local_time.h"
#include "notetaker/calendar/feed_fetch.h"
#include "notetaker/settings/notetaker_settings.h"

namespace velto::mcp {
namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr uint32_t kMaxDays = 14;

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
  for (const auto& e : events) {
    if (e.all_day || e.end_ms <= now) continue;
    meetings.push_back({{"title", e.title},
                        {"start", format_local_time(e.start_ms)},
                        {"end", format_local_time(e.end_ms)},
                        {"people", e.attendees},
                        {"join_url", e.join_url ? json(*e.join_url) : json(nullptr)},
                        {"declined", e.declined}});
  }
  return ToolOutcome::success({{"meetings", std::move(meetings)}});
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
