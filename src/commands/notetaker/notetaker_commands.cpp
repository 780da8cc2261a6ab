// The notetaker's recording, calendar, popup and summary commands on the dispatcher.
#include "commands/notetaker/notetaker_commands.h"

#include <algorithm>
#include <cstdlib>

#include "commands/app/app_services.h"
#include "commands/command.h"
#include "commands/notetaker/notetaker_types.h"
#include "logging/log.h"
#include "notetaker/calendar/feed_fetch.h"
#include "notetaker/calendar/feed_outcomes.h"
#include "notetaker/core/scheduler.h"
#include "notetaker/process/summary.h"
#include "notetaker/store/notes_writes.h"
#include "settings/settings_store.h"
#include "tray/tray_actions.h"
#include "utils/utf8.h"

namespace velto::commands {
namespace {

using notetaker::Notetaker;
using notetaker::NotetakerSettings;
using N = std::shared_ptr<Notetaker>;

// Uses the same key as register_notes_commands, so both groups of commands ask for the same
// managed Notetaker.
Managed<Notetaker> the_notetaker() { return managed<Notetaker>("notetaker"); }

// Hides the popup and forgets it; a successful start from it does the same.
void dismiss_notetaker_popup(Notetaker& n) { n.dismiss_popup(); }

// A plain function, so that it can be handed to SummaryDeps as a callable as well as called
// directly. Each call asks the settings store again instead of holding on to an earlier copy.
settings::AppSettings current_app_settings() { return settings::get_settings(); }

}  // namespace

std::optional<calendar::CalendarEvent> calendar_event_now(const std::vector<calendar::CalendarEvent>& events,
                                                          int64_t now_ms) {
  return notetaker::calendar_event_now(events, now_ms);
}

// Checks the links first and saves only when all of them pass, so one bad new link refuses the
// whole save, including unrelated changes in the same settings. The error goes back before
// save_settings is reached, which leaves the stored settings as they were.
Status save_notetaker_settings(Notetaker& n, NotetakerSettings settings) {
  // A link is refused as it is added; one stored before (by an older version, or by hand) stays,
  // and its row says that it is no link.
  const NotetakerSettings before = n.settings();
  // The old list is searched only for a link that fails the format check, and the comparison is
  // exact. With "abc" already stored, saving "abc" again passes, but changing it to "abd" counts
  // as a new link and is refused. An empty list has nothing to check and passes.
  for (const auto& url : settings.calendar_urls)
    if (!calendar::is_feed_link(url) &&
        std::find(before.calendar_urls.begin(), before.calendar_urls.end(), url) == before.calendar_urls.end())
      return make_error(ErrorCode::InvalidArgument, kNotACalendarLink);
  // The notetaker's own save: serialised with the widget's snaps, and it places a recording's
  // widget again.
  return n.save_settings(std::move(settings));
}

std::vector<calendar::CalendarEvent> refresh_notetaker_calendar(Notetaker& n) { return n.refresh_calendar(); }

// Answers from memory where it can and goes to the store only when the live state has no segments.
// A store failure is not reported: the caller gets the state with an empty transcript.
notetaker::LiveState notetaker_live_state(Notetaker& n) {
  // This is a local copy, so filling in its segments below does not change what the Notetaker
  // holds.
  notetaker::LiveState live = n.live_state();
  // The test is on the segments, not on whether a recording runs, so a recording without any text
  // yet also takes this path. Without a panel there is no meeting id to look up, and the state is
  // returned as it is.
  if (live.segments.empty() && live.panel) {
    // There are two ways to find nothing: the result is not ok when the store fails, and its value
    // is empty when the meeting is gone. ok() has to be tested first, before the value is looked
    // at.
    auto stored = notes::load_meeting_detail(n.store(), live.panel->meeting_id);
    if (stored.ok() && stored.value()) live.segments = std::move(stored.value()->segments);
  }
  return live;
}

// One vector of definitions, grouped by subject and added at the end. A handler's parameters after
// the app context must match the managed handle and the arg entries in number, type and order.
Status register_notetaker_commands(CommandList& list) {
  const auto nt = the_notetaker();
  std::vector<CommandDefinition> c;
  // Recording.
  c.push_back(make_command("notetaker_get_settings", Mode::Sync, "",
                           [](AppContext&, N n) { return n->settings(); }, nt));
  c.push_back(make_command(
      "notetaker_save_settings", Mode::Sync, "",
      [](AppContext&, N n, NotetakerSettings s) { return save_notetaker_settings(*n, std::move(s)); }, nt,
      arg<NotetakerSettings>("settings")));
  c.push_back(make_command("notetaker_status", Mode::Sync, "", [](AppContext&, N n) { return n->status(); }, nt));
  // Passes no calendar event, unlike the two start commands below, which look for one.
  c.push_back(make_command(
      "notetaker_start", Mode::Sync, "",
      [](AppContext&, N n, std::optional<std::string> title) { return n->start_notetaker(std::move(title), std::nullopt); },
      nt, arg<std::optional<std::string>>("title")));
  // The steps run in a fixed order: find the event, start recording, open the link, hide the
  // popup. A failed start returns before the last two, so no meeting opens without its recording
  // and the popup stays up for another try.
  c.push_back(make_command(
      "notetaker_join_and_start", Mode::Sync,
      doc_text({"Start recording for a calendar meeting and open its video link."}),
      [](AppContext& app, N n, std::string event_id, bool join) -> Result<std::string> {
        std::optional<calendar::CalendarEvent> event;
        // The first event with this id wins. The loop ends right after the move, so the moved-from
        // element is not read again.
        for (auto& e : n->calendar_events())
          if (e.id == event_id) {
            event = std::move(e);
            break;
          }
        // The popup's event stands in when the calendar list does not hold the id. If there is
        // none either, recording still starts, just without an event and with no link to open.
        if (!event)
          if (auto popup = n->popup_data(); popup && popup->event) event = popup->event;
        // The event is passed without a move because its join_url is still needed below.
        auto started = n->start_notetaker(std::nullopt, event, join);
        if (!started) return started;
        // Recording already runs at this point, so trouble with the link is only logged and the
        // command still answers with the successful start. The checks on event and join_url come
        // before the dereferences that rely on them.
        if (join && event && event->join_url) {
          // Only a web link goes to the desktop's opener: a calendar feed is outside input.
          if (!tray::is_web_link(*event->join_url))
            log::warn(notetaker::kNotetakerTarget, "Notetaker: could not open meeting link: not an http or https link");
          else if (Status opened = services_of(app).open_path(*event->join_url); !opened.ok())
            log::warn(notetaker::kNotetakerTarget, "Notetaker: could not open meeting link: {}", opened.error());
        }
        dismiss_notetaker_popup(*n);
        return started;
      },
      nt, arg<std::string>("event_id"), arg<bool>("join")));
  c.push_back(make_command(
      "notetaker_start_detected", Mode::Sync,
      doc_text({"What \"Start Notetaker\" on the \"Meeting detected\" popup does: the same start as",
                "the popup's \"Start notes\", with the note named after the calendar meeting going",
                "on now, if any."}),
      [](AppContext&, N n) -> Result<std::string> {
        std::optional<calendar::CalendarEvent> event;
        // The event shown on the popup has priority, so the note belongs to the meeting the user
        // was asked about. The calendar is searched only when the popup is gone or carries no
        // event.
        if (auto popup = n->popup_data(); popup && popup->event) event = popup->event;
        // The time is taken from the notetaker's own clock, in milliseconds as calendar_event_now
        // expects. No match leaves the event empty, and the start goes ahead without one.
        if (!event) event = calendar_event_now(n->calendar_events(), notetaker::wall_ms(n->wall()));
        // Nothing reads the event after this call, so it can be moved, unlike in
        // notetaker_join_and_start.
        auto started = n->start_notetaker(std::nullopt, std::move(event));
        // The popup goes away only after a successful start; on an error it stays and can be used
        // again.
        if (started) dismiss_notetaker_popup(*n);
        return started;
      },
      nt));
  c.push_back(make_command("notetaker_stop", Mode::Sync, "", [](AppContext&, N n) { return n->stop_recording(); }, nt));
  c.push_back(make_command("notetaker_keep_recording", Mode::Sync, "",
                           [](AppContext&, N n) { n->keep_recording(); }, nt));
  c.push_back(make_command("notetaker_pause", Mode::Sync, "", [](AppContext&, N n) { return n->pause(); }, nt));
  c.push_back(make_command("notetaker_resume", Mode::Sync, "", [](AppContext&, N n) { return n->resume(); }, nt));
  // Summary, calendar, popup and the main window.
  c.push_back(make_command(
      "notetaker_summarize", Mode::Async, "",
      [](AppContext&, N n, std::string id) {
        // Settings are passed as a function, not as a value, so the summary code can read them
        // when it needs them. The handler's own shared pointer keeps the Notetaker alive until the
        // call returns.
        return notetaker::summarize_meeting(*n, notetaker::SummaryDeps{current_app_settings, nullptr}, id);
      },
      nt, arg<std::string>("id")));
  // Takes no Notetaker, since the answer depends on the app settings alone. They are read on each
  // call, so a change there shows the next time a page asks.
  c.push_back(make_command("notetaker_summary_available", Mode::Sync, "",
                           [](AppContext&) { return notetaker::summary_available(current_app_settings()); }));
  c.push_back(make_command("notetaker_upcoming", Mode::Sync, "",
                           [](AppContext&, N n) { return n->upcoming_events(); }, nt));
  // The links are read from the current settings on each call, including a stored one that is not
  // a valid calendar link, so that its row can say so.
  c.push_back(make_command(
      "notetaker_calendar_links", Mode::Sync,
      doc_text({"Each stored calendar link with what its last fetch gave, for the settings' rows."}),
      [](AppContext&, N n) { return calendar::link_states(n->settings().calendar_urls); }, nt));
  // Async because the refresh fetches every calendar address before it can answer with the events.
  c.push_back(make_command("notetaker_refresh_calendar", Mode::Async, "",
                           [](AppContext&, N n) { return refresh_notetaker_calendar(*n); }, nt));
  c.push_back(make_command("notetaker_popup_data", Mode::Sync, "", [](AppContext&, N n) { return n->popup_data(); }, nt));
  c.push_back(make_command("notetaker_dismiss_popup", Mode::Sync, "",
                           [](AppContext&, N n) { dismiss_notetaker_popup(*n); }, nt));
  c.push_back(make_command(
      "notetaker_open_main", Mode::Sync,
      doc_text({"Bring the main window forward on the Notetaker page (optionally a meeting)."}),
      [](AppContext&, N n, std::optional<std::string> meeting_id) { n->open_main_at_meeting(meeting_id); }, nt,
      arg<std::optional<std::string>>("meeting_id")));
  c.push_back(make_command("notetaker_live_state", Mode::Sync,
                           doc_text({"The side panel's state and the transcript so far."}),
                           [](AppContext&, N n) { return notetaker_live_state(*n); }, nt));
  // The notetaker's folder.
  c.push_back(make_command("notetaker_data_dir", Mode::Sync,
                           doc_text({"Folder that holds the notes database, settings and any kept audio."}),
                           [](AppContext&, N n) { return utf8_lossy(n->notetaker_dir().string()); }, nt));
  // Opens the folder under the same text that notetaker_data_dir answers, and what open_folder
  // returns is the command's own result.
  c.push_back(make_command(
      "notetaker_open_data_dir", Mode::Async, "",
      [](AppContext& app, N n) { return services_of(app).open_folder(utf8_lossy(n->notetaker_dir().string())); }, nt));
  // Stops at the first definition the list refuses, for example leaving the later commands
  // unregistered, and returns that error to the caller.
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
