// Starting a meeting recording: consent, the meeting's row and folder, the capture, music,
// the live transcript, the panel and the widget.
#include <ctime>

#include <fmt/format.h>

#include "logging/log.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/core/widget_geometry.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/person_identity.h"
#include "notetaker/store/sqlite_handle.h"
#include "notetaker/store/text_fold.h"
#include "perf/meeting_perf.h"
#include "utils/thread_name.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;

// Asked in this order; the stop resumes the ones that were paused.
constexpr const char* kMusicPlayers[] = {"Spotify", "Music"};

}  // namespace

// Builds an id of UTC date, time and four hex digits. With the wall clock fixed at 2026-03-05
// 14:07:09.000123456, the nanoseconds 123456 shifted right by 8 give 482, or 01e2, so the id is
// "20260305-140709-01e2".
std::string make_meeting_id(const WallClock& wall) {
  const auto first = wall();
  const std::time_t secs = std::chrono::system_clock::to_time_t(first);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  // The second reading feeds just the suffix. It counts in steps of 256 ns and wraps after about
  // 16.8 ms, so it tells apart most starts within one second but does not by itself guarantee a
  // unique id.
  const auto second = wall();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(second.time_since_epoch()).count() % 1'000'000'000;
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:04x}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>((nanos >> 8) & 0xFFFF));
}

// Uses local time, unlike the id, because people read it: "Meeting Mar 5, 14:07". The day is not
// padded, the hour and minute are.
std::string default_meeting_title(std::chrono::system_clock::time_point when) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("Meeting {} {}, {:02}:{:02}", kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min);
}

// Starts at once, or after a running dictation has ended. In the second case the start happens on
// its own thread and the caller gets an empty string: success, but no meeting id yet. Without
// consent the dictation is left alone and start_recording asks for consent.
Result<std::string> Notetaker::start_notetaker(std::optional<std::string> title,
                                               std::optional<calendar::CalendarEvent> event, bool join) {
  // An unknown dictation state counts as not dictating.
  if (deps_.dictation->dictation_recording().value_or(false) && settings().consent_acknowledged) {
    deps_.dictation->finish_dictation_early("notetaker starting");
    // Held weakly so that a thread which runs late ends at once if the notetaker is gone. After
    // the lock, self keeps it alive through the wait.
    std::weak_ptr<Notetaker> weak = weak_from_this();
    Status spawned = threads_.spawn_named(
        "velto-notetaker-after-dictation",
        [weak, title = std::move(title), event = std::move(event)](std::stop_token token) {
          auto self = weak.lock();
          if (!self) return;
          StopSignal stop;
          // Passes the thread's stop request on to the signal that the wait watches. It is
          // declared after `stop`, so it is destroyed first and cannot call a dead signal.
          std::stop_callback on_stop(token, [&stop] { stop.request_stop(); });
          self->deps_.dictation->wait_then_start(
              [&]() -> Status {
                // `join` is left out because start_recording reads it just for the consent
                // request, and consent was found given on this path.
                auto started = self->start_recording(title, event);
                if (!started) return Error{started.error()};
                return {};
              },
              *self->deps_.clock, stop);
        });
    if (!spawned) return Error{spawned.error()};
    return std::string();
  }
  return start_recording(std::move(title), std::move(event), join);
}

// Writes the meeting's row, its people and its search entry in one call under the store's lock.
// The row starts as 'recording', the status by which recover_meetings finds a meeting whose run
// ended early.
Status Notetaker::insert_meeting(const std::string& id, const std::string& title,
                                 const std::optional<calendar::CalendarEvent>& event) {
  const std::vector<std::string> attendees = event ? event->attendees : std::vector<std::string>{};
  return store_->locked([&](sqlite3* db) -> Status {
    auto stmt = notes::Statement::prepare(
        db,
        "INSERT INTO meetings (id, title, started_at, status, calendar_event_id, join_url, attendees, source)\n"
        "VALUES (?1, ?2, ?3, 'recording', ?4, ?5, ?6, 'velto')");
    if (!stmt) return Error{stmt.error()};
    using notes::SqlValue;
    // Keeps a missing value apart from an empty text.
    auto opt = [](const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(std::monostate{}); };
    if (Status s = stmt->bind_all({id, title, wall_ms(deps_.wall), event ? SqlValue(event->id) : SqlValue(std::monostate{}),
                                   event ? opt(event->join_url) : SqlValue(std::monostate{}),
                                   notes::attendees_to_json(attendees)});
        !s)
      return s;
    if (Status s = stmt->run(); !s) return s;
    if (Status s = notes::replace_note_people(db, id, attendees); !s) return s;
    return notes::reindex_meeting_fts(db, id);
  });
}

// Returns the players that were really paused. One that was not playing stays off the list, so the
// stop does not start music nobody was hearing, and one that fails does not keep the next from
// being asked.
std::vector<std::string> Notetaker::pause_music() {
  std::vector<std::string> paused;
  if (!deps_.music) return paused;
  for (const char* player : kMusicPlayers) {
    auto r = deps_.music->pause_if_playing(player);
    if (!r) {
      log::debug(kNotetakerTarget, "Notetaker: could not ask {} to pause: {}", player, r.error());
    } else if (r.value()) {
      paused.emplace_back(player);
      log::info(kNotetakerTarget, "Notetaker: paused {}", player);
    }
  }
  return paused;
}

void Notetaker::resume_music(const std::vector<std::string>& players) {
  if (!deps_.music) return;
  for (const auto& player : players) (void)deps_.music->resume(player);
}

// The live transcript is optional: if its thread cannot start, the handle is still returned, with
// an empty thread, and the recording goes on.
std::unique_ptr<LiveTranscriptHandle> Notetaker::start_live_transcript(const std::string& meeting_id,
                                                                       CaptureShared& shared,
                                                                       MeetingLanguage language) {
  LiveTranscriptArgs args;
  args.meeting_id = meeting_id;
  args.mic_feed = shared.mic_feed;
  args.system_feed = shared.system_feed;
  args.state = deps_.work->new_live_state();
  args.language = language;
  // Taken before args moves into the thread, because the handle and the thread must share one
  // state.
  std::shared_ptr<LiveTranscriptState> state = args.state;
  std::jthread thread;
  try {
    thread = std::jthread([self = shared_from_this(), args = std::move(args)](std::stop_token stop) mutable {
      set_current_thread_name("velto-notetaker-live");
      self->deps_.work->live_transcript(self, std::move(args), stop);
    });
  } catch (const std::system_error& e) {
    log::warn(kNotetakerTarget, "Notetaker: the live transcript could not start: {}", e.what());
  }
  // The callback takes over a thread the handle gives up. If the notetaker is gone, the jthread is
  // destroyed with the callback's parameter, which asks it to stop and joins it.
  std::weak_ptr<Notetaker> weak = weak_from_this();
  return std::make_unique<LiveTranscriptHandle>(state, std::move(thread), [weak](std::jthread t) {
    if (auto self = weak.lock()) self->orphan(std::move(t));
  });
}

// Opens the capture first, then stores the row, pauses music, starts the live transcript and
// publishes the panel, and sets recorder_ last. A microphone that fails to open therefore leaves
// no row and no paused players behind.
Result<std::string> Notetaker::start_recording(std::optional<std::string> title,
                                               std::optional<calendar::CalendarEvent> event, bool join) {
  // One copy serves the whole start, so a save made meanwhile cannot mix old and new settings.
  const NotetakerSettings settings = this->settings();
  if (!settings.consent_acknowledged) {
    // This branch runs before the lock and before anything is created. The event carries what is
    // needed to ask again after consent: the event id and join flag, or the title, which is null
    // when none was given.
    focus_main_window();
    nlohmann::ordered_json asked;
    if (event) {
      asked["kind"] = "join";
      asked["eventId"] = event->id;
      asked["join"] = join;
    } else {
      asked["kind"] = "start";
      asked["title"] = title ? nlohmann::ordered_json(*title) : nlohmann::ordered_json(nullptr);
    }
    deps_.events->emit_ordered("notetaker-consent-required", asked);
    return make_error(kConsentRequired);
  }

  // Held until recorder_ is set, including the wait for the microphone. A second start waits here
  // and then gets the running meeting's id instead of opening another capture; a stop waits too.
  std::unique_lock recorder_lock(recorder_mu_);
  if (recorder_) return recorder_->meeting_id;
  if (event) {
    // Marked before the capture opens, so the marks remain even if this start fails.
    mark_auto_started(event->id);
    mark_reminded(event->id);
  }
  const std::string id = make_meeting_id(deps_.wall);
  std::string meeting_title;
  // A title of "   " counts as none and falls through to the event's title, or to the dated
  // default without an event. Trimming serves the test alone: "  Weekly " is stored as given.
  if (title && !notes::trim_unicode(*title).empty())
    meeting_title = *title;
  else if (event)
    meeting_title = event->title;
  else
    meeting_title = default_meeting_title(deps_.wall());

  auto made_dir = meeting_dir(id);
  if (!made_dir) return std::move(made_dir).take_error();
  const fs::path dir = std::move(made_dir).value();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(ec.message());

  auto shared = std::make_shared<CaptureShared>(deps_.clock);
  // Shared, because the capture thread may outlive this call when the wait below times out.
  auto start = std::make_shared<StartResult>();
  std::weak_ptr<Notetaker> weak = weak_from_this();
  auto capture = std::make_unique<CaptureHandle>(shared, [weak](std::jthread t) {
    if (auto self = weak.lock()) self->orphan(std::move(t));
  });
  CaptureContext ctx;
  ctx.host_source = deps_.audio;
  ctx.start = start;
  ctx.dir = dir;
  ctx.shared = shared;
  ctx.clock = deps_.clock;
  ctx.wall = deps_.wall;
  if (Status s = capture->spawn(std::move(ctx)); !s) return Error{s.error()};

  std::string error;
  // spawn() returns before the device is open, so the outcome is awaited here. After a reported
  // failure the capture is finished; after a time-out its thread may still be busy opening the
  // device, so it is abandoned instead.
  switch (start->wait(*deps_.clock, kCaptureOpenTimeout, error)) {
    case StartResult::Outcome::Running: break;
    case StartResult::Outcome::Failed:
      (void)capture->finish();
      return make_error(error);
    case StartResult::Outcome::Closed:
    case StartResult::Outcome::TimedOut:
      capture->abandon();
      return make_error("Timed out opening the microphone");
  }

  // A failure here keeps the folder, the audio so far and a row already inserted: the row is
  // left "recording", so the next launch takes the meeting up.
  if (Status s = insert_meeting(id, meeting_title, event); !s) return Error{s.error()};

  // The title is the user's own (or their calendar's): only debug mode writes it.
  log::info(kNotetakerTarget, "Notetaker started: {} ({})", id, log::transcript(meeting_title));
  perf::perf_begin_meeting(perf(), perf_sources(), id, meeting_title);
  std::vector<std::string> paused_players = settings.pause_music ? pause_music() : std::vector<std::string>{};
  std::unique_ptr<LiveTranscriptHandle> live = start_live_transcript(id, *shared, settings.meeting_language);

  // Without an available summary the step is NeedsKey, whatever auto_summary says; with one,
  // auto_summary picks Runs or Off.
  const bool summary = deps_.work->summary_available();
  PanelState panel{id, meeting_title, PanelPhase::Recording, 0.0f,
                   summary ? (settings.auto_summary ? SummaryStep::Runs : SummaryStep::Off) : SummaryStep::NeedsKey,
                   std::nullopt};
  {
    // Held across both the store and the emit, so panel events go out in the order in which panel_
    // changed. panel_mu_ is taken second and released before the emit, so readers of the panel do
    // not wait for it.
    std::lock_guard order(panel_events_mu_);
    {
      std::lock_guard lock(panel_mu_);
      panel_ = panel;
    }
    emit_panel_state(*deps_.events, panel);
  }

  ActiveRecording rec;
  rec.calendar_linked = event.has_value();
  // Zero means no event; calendar_linked tells the two cases apart.
  rec.event_end_ms = event ? event->end_ms : 0;
  rec.meeting_id = id;
  rec.title = meeting_title;
  rec.dir = dir;
  rec.paused_players = std::move(paused_players);
  rec.capture = std::move(capture);
  rec.live = std::move(live);
  rec.started_at = wall_ms(deps_.wall);
  rec.kept_at_ms = 0;
  // From here on a stop can take the recording, so everything in rec must be filled in by now.
  recorder_ = std::move(rec);
  set_auto_stop_at_ms(std::nullopt);
  // Released before the window calls and the event, so that they do not hold up another start or
  // stop.
  recorder_lock.unlock();

  deps_.windows->hide_popup();
  // A new recording's widget starts collapsed; the flag must agree with the size computed below.
  widget_expanded.store(false);
  const WidgetSize size = widget_size(settings.widget_position, /*expanded=*/false);
  deps_.windows->show_widget(settings.widget_position, settings.widget_offset, size.width, size.height);
  if (settings.show_live_panel) deps_.windows->show_live_notes_panel();
  emit_meetings_changed();
  return id;
}

}  // namespace velto::notetaker
