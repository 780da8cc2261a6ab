#pragma once
// The one shared notetaker: the notes database, the notetaker settings, the meeting being
// recorded, the meetings being processed, the calendar cache, the pending popup, the side
// panel's state and the auto-stop deadline. Built once at start-up (which also takes up the
// meetings an earlier run left unfinished and starts the background threads), shared by
// reference counting with the commands, the tray, its own threads and the meeting work.
//
// Lock order: a settings save's lock before the settings and calendar locks; the recorder lock
// first among the others; while it is held an operation may take the processing,
// auto-stop, panel, notes, auto-started and reminded locks, a recording clock's lock and the
// performance lock, one at a time. The calendar lock may be held while the auto-started and then
// the reminded lock are taken. The settings, popup, calendar-refresh and tick locks are taken
// alone. No lock is held
// while an event is emitted or a window is asked for something.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "notetaker/calendar/calendar_event.h"
#include "notetaker/calendar/feed_fetch.h"
#include "notetaker/core/capture.h"
#include "notetaker/core/notetaker_events.h"
#include "notetaker/core/notetaker_ports.h"
#include "notetaker/settings/notetaker_settings.h"
#include "notetaker/store/notes_store.h"
#include "perf/perf_snapshot.h"
#include "perf/perf_tracker.h"
#include "platform/audio/audio_host.h"
#include "platform/call_signals/call_signals.h"
#include "platform/media/music_players.h"
#include "platform/shell/event_emitter.h"
#include "utils/result.h"
#include "utils/task_threads.h"

namespace velto::notetaker {

struct NotetakerDeps {
  std::filesystem::path data_dir;  // the application data folder; the notetaker's is "notetaker" inside
  std::shared_ptr<shell::EventEmitter> events = std::make_shared<shell::NullEmitter>();
  std::shared_ptr<NotetakerWindows> windows = std::make_shared<LoggingWindows>();
  AudioHostSource audio;  // none, or failing: "No microphone found"
  std::shared_ptr<platform::media::MusicPlayers> music;  // none: music is never paused
  std::shared_ptr<DictationGate> dictation = std::make_shared<PollingDictationGate>();
  std::shared_ptr<MeetingWork> work = std::make_shared<MeetingWork>();
  std::shared_ptr<Clock> clock = shared_real_clock();  // recording time and waits
  WallClock wall = system_wall_clock();
  perf::PerfTracker* perf = nullptr;  // the process-wide tracker when null
  perf::PerfSources perf_sources;     // the system's when `now` is empty
  // What call detection reads of the desktop; none: no call is ever detected.
  std::shared_ptr<platform::calls::CallSignals> calls;
  // The calendar fetch: the addresses, the window in UTC ms, the stop request that ends it
  // early, and what to tell of each feed as it finishes (fetch_calendar_events).
  std::function<std::vector<calendar::CalendarEvent>(const std::vector<std::string>&, int64_t, int64_t, std::stop_token,
                                                     const calendar::FeedFinished&)>
      fetch_calendar = [](const std::vector<std::string>& urls, int64_t from, int64_t to, std::stop_token stop,
                          const calendar::FeedFinished& on_feed) {
        return calendar::fetch_calendar_events(urls, from, to, {}, std::move(stop), on_feed);
      };
};

// The wait for the capture to open the microphone, in clock time.
inline constexpr std::chrono::seconds kCaptureOpenTimeout{10};
inline constexpr const char* kNotetakerTarget = "nodra_app_lib::notetaker";
inline constexpr const char* kConsentRequired = "consent_required";
inline constexpr const char* kNothingRecorded = "Nothing is being recorded";
inline constexpr const char* kClosedBeforeSaved = "Velto was closed before this recording was saved.";

// "YYYYMMDD-HHMMSS-xxxx": the UTC time, and bits 8..23 of a second reading's nanoseconds.
std::string make_meeting_id(const WallClock& wall);
// "Meeting Mar 5, 14:07" in local time.
std::string default_meeting_title(std::chrono::system_clock::time_point when);

class Notetaker : public std::enable_shared_from_this<Notetaker> {
 public:
  // The notetaker folder with its "recordings", "notes.db" (schema, migrations, fix-ups, the
  // index check) and "settings.json" (defaults when unreadable). Fails when the folders cannot
  // be made or the database cannot be opened, migrated or counted.
  static Result<std::shared_ptr<Notetaker>> create(NotetakerDeps deps);
  ~Notetaker();

  // Takes up meetings an earlier run left "recording" or "processing": the audio files' headers
  // are repaired from their sizes, and a meeting with a usable "me.wav" goes to processing; the
  // others fail with kClosedBeforeSaved. A row whose id names no folder inside the recordings
  // folder is refused, logged and left as it is: nothing outside is read, repaired or removed.
  // Start-up only, before anything else can reach this.
  void recover_meetings();
  // The five background threads (the index one only when the search index is incomplete).
  void start_background_threads();
  // Stops everything this notetaker started: a recording's files are finished (the meeting
  // stays "recording" and is taken up at the next launch), the background and processing
  // threads are asked to stop and joined. Call once, from outside those threads.
  void shutdown();

  // ---- accessors (any thread, never blocking on a start) ----
  NotetakerSettings settings() const;
  // Replaces the record under the settings lock and returns the previous one.
  NotetakerSettings replace_settings(NotetakerSettings settings);
  // Replaces the record and writes "settings.json". After a good write, changed calendar
  // addresses (order counts) make the scheduler fetch again, an emptied list also empties the
  // cached events and sends "notetaker-calendar" with [], and a running recording's widget is
  // placed again. A failed write keeps the new record in memory and answers the system's error.
  // Saves are serialised from the replacement through the write, so the file always holds the
  // record that was replaced last.
  Status save_settings(NotetakerSettings settings);
  // The same save with only the widget's edge and spot changed, on the record as it is at the
  // save (a snap never writes back an older copy of the other fields).
  Status save_widget_spot(WidgetPosition position, double offset);
  std::vector<calendar::CalendarEvent> upcoming_events() const;
  NotetakerStatus status() const;
  std::optional<PopupPayload> popup_data() const;
  // The panel's state and the live transcript so far (from the live module's source, empty
  // without one).
  LiveState live_state() const;

  // ---- starting and stopping ----
  // A start that lets a running dictation finish first: with consent while a dictation records,
  // it ends the dictation early and starts on "velto-notetaker-after-dictation" once the
  // dictation stopped (or after 10 s), answering an empty id at once. `join`: the start was
  // asked for together with opening the meeting's link (see start_recording).
  Result<std::string> start_notetaker(std::optional<std::string> title, std::optional<calendar::CalendarEvent> event,
                                      bool join = false);
  // The start itself; the id of the meeting (also of one already recording), or the error text.
  // Without consent nothing starts: the main window comes forward and "notetaker-consent-required"
  // carries the start that was asked for, {"kind": "start", "title": <title or null>} or, for a
  // calendar meeting, {"kind": "join", "eventId": <id>, "join": `join`}, so the consent dialog
  // it opens can make that start once the user agrees, wherever it was asked for (the tray, the
  // popup, a page).
  Result<std::string> start_recording(std::optional<std::string> title, std::optional<calendar::CalendarEvent> event,
                                      bool join = false);
  // Ends the recording and hands it to processing; the only error is kNothingRecorded (a capture
  // that failed ends the meeting "failed" and still answers its id).
  Result<std::string> stop_recording();
  // Marks the meeting "processing", shows it in the panel and the status, and starts its thread.
  void begin_processing(const std::string& meeting_id, const std::string& title, const std::filesystem::path& dir,
                        bool system_audio, std::unique_ptr<LiveTranscriptHandle> live);

  // ---- the recording's controls ----
  // Pauses a recording that is not paused; true when it paused.
  bool pause();
  // Resumes a paused recording; true when it resumed.
  bool resume();
  // The user wants the call recorded on: the recording's keep time is now, a running countdown
  // ends (collapsing the widget), and a fresh status goes out.
  void keep_recording();

  // ---- windows and events ----
  void focus_main_window();
  // The main window forward, then "notetaker-open" with the meeting id (or null) to every window.
  void open_main_at_meeting(const std::optional<std::string>& meeting_id);
  // A fresh "notetaker-status", then "notetaker-meetings-changed", then a tray refresh.
  void emit_meetings_changed();
  void emit_status();
  // Applies `change` to the panel when it follows `meeting_id` and announces the new state.
  void update_panel(const std::string& meeting_id, const std::function<void(PanelState&)>& change);

  // ---- state for the meeting work and the background loops ----
  notes::NotesStore& store() { return *store_; }
  const std::filesystem::path& notetaker_dir() const { return notetaker_dir_; }
  std::filesystem::path recordings_dir() const { return notetaker_dir_ / "recordings"; }
  // The meeting's folder inside the recordings folder, or why an id read from the store names
  // none (one that would climb out of the folder or reach below it: InvalidArgument).
  Result<std::filesystem::path> meeting_dir(const std::string& meeting_id) const;
  shell::EventEmitter& events() { return *deps_.events; }
  NotetakerWindows& windows() { return *deps_.windows; }
  Clock& clock() { return *deps_.clock; }
  const WallClock& wall() const { return deps_.wall; }
  TaskThreads& threads() { return threads_; }

  // The meeting being processed: progress, and its end (the entry leaves the list).
  void set_processing_progress(const std::string& meeting_id, float progress);
  // True when the meeting was still listed.
  bool end_processing(const std::string& meeting_id);
  // The side panel's state, none before the first recording of this run.
  std::optional<PanelState> panel_state() const;
  // Closes the meeting's performance record after `processing_seconds` of processing.
  void complete_meeting_perf(const std::string& meeting_id, double processing_seconds);
  // The live transcript's figures for the call being recorded.
  void perf_live_model_loaded(const std::string& model, uint64_t load_ms);
  void perf_live_chunk(uint64_t samples_16k, double compute_seconds);

  // What the auto-stop and status loops read of the recording.
  struct RecordingView {
    std::string meeting_id;
    std::string title;
    bool calendar_linked = false;
    int64_t event_end_ms = 0;
    int64_t started_at = 0;
    int64_t kept_at_ms = 0;
    bool paused = false;
    int64_t last_mic_sound_ms = 0;
    int64_t last_system_sound_ms = 0;
  };
  std::optional<RecordingView> recording() const;
  std::optional<int64_t> auto_stop_at_ms() const;
  void set_auto_stop_at_ms(std::optional<int64_t> at);
  std::atomic<bool> widget_expanded{false};
  // Swaps the widget's expanded flag; when it changed while a recording runs, the widget takes
  // the size and spot of its new state.
  void set_widget_expanded(bool expanded);
  // The level the widget shows: none while idle, 0 while paused, else the microphone's.
  std::optional<float> widget_mic_level() const;
  // A performance sample of the recording being made.
  void sample_recording_perf();
  // Whether the full-text index holds every meeting (the store's flag).
  bool index_complete() const { return store_->search_index_ready(); }
  // The index upkeep has work: rows missing, or rows not at their notes' places (every notes.db
  // written before rows were placed), which searches read the slow way until they are.
  bool index_needs_upkeep() const { return !store_->search_index_ready() || !store_->search_index_placed(); }

  // The calendar cache, the popup and the events that no longer get a reminder or a start.
  void set_calendar_events(std::vector<calendar::CalendarEvent> events, std::optional<Clock::TimePoint> refreshed_at);
  std::optional<Clock::TimePoint> calendar_refreshed_at() const;
  // The whole cache, ended events included.
  std::vector<calendar::CalendarEvent> calendar_events() const;
  void set_popup(std::optional<PopupPayload> popup);
  bool was_reminded(const std::string& event_id) const;
  bool was_auto_started(const std::string& event_id) const;
  // True when the id was not marked before.
  bool mark_reminded(const std::string& event_id);
  bool mark_auto_started(const std::string& event_id);
  // The calendar meeting going on at `now_ms` (see calendar_event_now in scheduler.h).
  std::optional<calendar::CalendarEvent> calendar_event_now(int64_t now_ms) const;
  // Fetches the calendar addresses for one hour back and 48 hours ahead (nothing without
  // addresses), replaces the cache whole, stamps the refresh, sends "notetaker-calendar" with
  // the events not ended yet and refreshes the tray; answers those events. Each feed's events
  // reach the cache as soon as that feed is read, in place of what it gave before, and the
  // scheduler is woken for them: a slow or costly feed holds up only its own meetings. A
  // shutdown ends a refresh under way, which then leaves the cache as it was.
  std::vector<calendar::CalendarEvent> refresh_calendar();
  // Runs refresh_calendar on a thread of its own ("velto-notetaker-calendar") and returns at
  // once, so the fetch and the expansion of the feeds never hold up reminders and automatic
  // starts. Does nothing while a refresh it started still runs. True when it started one.
  bool refresh_calendar_soon();
  // Waits until no refresh started by refresh_calendar_soon runs (real time, at most `bound`);
  // true when none does. For tests, which read what a refresh left; shutdown needs no such wait,
  // as it joins the refresh's thread with the others.
  bool wait_calendar_refresh(std::chrono::milliseconds bound);
  // The scheduler loop's wait between ticks: `period` on the clock, cut short by wake_scheduler
  // (also one that came while no wait ran). False once `stop` is requested.
  bool wait_for_next_tick(Clock::Duration period, std::stop_token stop);
  // Has the scheduler tick now: a refresh that ended brings meetings to remind of or to start.
  void wake_scheduler();
  // Makes `popup` the pending popup, shows its window and sends "notetaker-popup".
  void show_popup(PopupPayload popup);
  // The "started" popup for the recording now running, gone after 6 s.
  void show_started_popup();
  // No popup pending any more, and its window hidden.
  void dismiss_popup();
  // Takes a pending popup off when its dismissal time has come; true when it did (its window is
  // then to be hidden).
  bool expire_timed_popup(int64_t now_ms);
  platform::calls::CallSignals* call_signals() { return deps_.calls.get(); }
  // Takes a pending reminder off when its meeting began more than two minutes before `now_ms`;
  // true when it did (its window is then to be hidden).
  bool expire_reminder(int64_t now_ms);
  // Whether a dictation records now (false when there is no dictation).
  bool dictation_recording() { return deps_.dictation->dictation_recording().value_or(false); }
  void set_live_segments_source(std::function<std::vector<notes::TranscriptSegment>()> source);

 private:
  struct ActiveRecording {
    bool calendar_linked = false;
    int64_t event_end_ms = 0;
    std::string meeting_id;
    std::string title;
    std::filesystem::path dir;
    std::vector<std::string> paused_players;
    std::unique_ptr<CaptureHandle> capture;
    std::unique_ptr<LiveTranscriptHandle> live;
    int64_t started_at = 0;
    int64_t kept_at_ms = 0;
  };

  Notetaker(NotetakerDeps deps, std::filesystem::path dir, std::unique_ptr<notes::NotesStore> store,
            NotetakerSettings settings);
  perf::PerfTracker& perf();
  const perf::PerfSources& perf_sources() const { return perf_sources_; }
  void orphan(std::jthread thread);
  std::unique_ptr<LiveTranscriptHandle> start_live_transcript(const std::string& meeting_id, CaptureShared& shared,
                                                              MeetingLanguage language);
  std::vector<std::string> pause_music();
  void resume_music(const std::vector<std::string>& players);
  void mark_events_running_now();
  Status save_settings_with(const std::function<void(NotetakerSettings&)>& change);
  // One feed of a refresh of `urls` has been read: its events replace what it gave before, the
  // cache becomes the events of every address of `urls`, and the scheduler is woken.
  void take_feed(const std::vector<std::string>& urls, size_t index,
                 const std::optional<std::vector<calendar::CalendarEvent>>& events);
  void place_widget(const NotetakerSettings& settings, bool expanded);
  Status insert_meeting(const std::string& id, const std::string& title,
                        const std::optional<calendar::CalendarEvent>& event);

  NotetakerDeps deps_;
  perf::PerfSources perf_sources_;
  const std::filesystem::path notetaker_dir_;
  std::unique_ptr<notes::NotesStore> store_;  // its own lock inside

  // Held by a save from its replacement of the record through the file's write and its side
  // effects' bookkeeping; taken before the settings lock and the calendar lock.
  std::mutex save_mu_;
  mutable std::mutex settings_mu_;
  NotetakerSettings settings_;  // guarded by settings_mu_

  mutable std::mutex recorder_mu_;             // the recorder lock
  std::optional<ActiveRecording> recorder_;    // guarded by recorder_mu_

  mutable std::mutex processing_mu_;
  std::vector<ProcessingInfo> processing_;  // guarded by processing_mu_; one entry per meeting id

  mutable std::mutex calendar_mu_;
  std::vector<calendar::CalendarEvent> calendar_events_;  // guarded by calendar_mu_
  std::optional<Clock::TimePoint> calendar_refreshed_at_;          // guarded by calendar_mu_
  // What each address (as typed) gave when it was last read; guarded by calendar_mu_.
  std::map<std::string, std::vector<calendar::CalendarEvent>> feed_events_;
  // Requested by shutdown: ends a calendar fetch under way.
  std::stop_source stopping_;

  // Taken alone.
  std::mutex refresh_mu_;
  std::condition_variable refresh_done_;
  bool refresh_running_ = false;  // guarded by refresh_mu_
  // Taken alone.
  std::mutex tick_mu_;
  std::shared_ptr<StopSignal> tick_wake_;  // guarded by tick_mu_; the scheduler's wait, while it waits
  bool tick_wanted_ = false;               // guarded by tick_mu_; a wake that came between waits

  mutable std::mutex popup_mu_;
  std::optional<PopupPayload> popup_;  // guarded by popup_mu_

  mutable std::mutex reminded_mu_;
  std::set<std::string> reminded_event_ids_;  // guarded by reminded_mu_
  mutable std::mutex auto_started_mu_;
  std::set<std::string> auto_started_event_ids_;  // guarded by auto_started_mu_

  // Held from a change of the panel to its event, so the events leave in the order of the
  // changes (a finished meeting's last event cannot follow the next recording's first); taken
  // before panel_mu_, which readers of the panel take alone.
  std::mutex panel_events_mu_;
  mutable std::mutex panel_mu_;
  std::optional<PanelState> panel_;  // guarded by panel_mu_
  std::function<std::vector<notes::TranscriptSegment>()> live_segments_;  // guarded by panel_mu_

  mutable std::mutex auto_stop_mu_;
  std::optional<int64_t> auto_stop_at_ms_;  // guarded by auto_stop_mu_

  TaskThreads threads_{"notetaker"};
  std::atomic<bool> shut_down_{false};
};

// Owns a notetaker for its whole life and shuts it down when dropped (the shared notetaker
// itself lives on while anyone holds it).
class NotetakerService {
 public:
  explicit NotetakerService(std::shared_ptr<Notetaker> notetaker) : notetaker_(std::move(notetaker)) {}
  ~NotetakerService() {
    if (notetaker_) notetaker_->shutdown();
  }
  NotetakerService(const NotetakerService&) = delete;
  NotetakerService& operator=(const NotetakerService&) = delete;
  const std::shared_ptr<Notetaker>& get() const { return notetaker_; }

 private:
  std::shared_ptr<Notetaker> notetaker_;
};

}  // namespace velto::notetaker
