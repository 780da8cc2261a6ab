#include "notetaker/core/notetaker.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "notetaker/calendar/recurrence.h"
#include "notetaker/core/scheduler.h"
#include "notetaker/core/widget_geometry.h"
#include "perf/meeting_perf.h"
#include "utils/path_component.h"

namespace velto::notetaker {

namespace fs = std::filesystem;

Result<std::shared_ptr<Notetaker>> Notetaker::create(NotetakerDeps deps) {
  const fs::path dir = deps.data_dir / "notetaker";
  std::error_code ec;
  fs::create_directories(dir / "recordings", ec);
  if (ec) return make_error(fmt::format("cannot create {}: {}", (dir / "recordings").string(), ec.message()));
  auto store = notes::open_notes_store(dir / "notes.db");
  if (!store) return make_error("opening notes.db: " + store.error());
  NotetakerSettings settings = load_notetaker_settings(dir / kNotetakerSettingsFile);
  return std::shared_ptr<Notetaker>(
      new Notetaker(std::move(deps), dir, std::move(store).value(), std::move(settings)));
}

Notetaker::Notetaker(NotetakerDeps deps, fs::path dir, std::unique_ptr<notes::NotesStore> store,
                     NotetakerSettings settings)
    : deps_(std::move(deps)), notetaker_dir_(std::move(dir)), store_(std::move(store)), settings_(std::move(settings)) {
  perf_sources_ = deps_.perf_sources.now ? deps_.perf_sources : perf::system_perf_sources();
  if (!deps_.events) deps_.events = std::make_shared<shell::NullEmitter>();
  if (!deps_.windows) deps_.windows = std::make_shared<LoggingWindows>();
  if (!deps_.dictation) deps_.dictation = std::make_shared<PollingDictationGate>();
  if (!deps_.work) deps_.work = std::make_shared<MeetingWork>();
  if (!deps_.clock) deps_.clock = shared_real_clock();
  if (!deps_.wall) deps_.wall = system_wall_clock();
}

Notetaker::~Notetaker() { shutdown(); }

Result<fs::path> Notetaker::meeting_dir(const std::string& meeting_id) const {
  return path_inside(recordings_dir(), meeting_id, "the meeting id");
}

perf::PerfTracker& Notetaker::perf() { return deps_.perf ? *deps_.perf : perf::perf_tracker(); }

void Notetaker::orphan(std::jthread thread) { threads_.adopt(std::move(thread)); }

void Notetaker::shutdown() {
  if (shut_down_.exchange(true)) return;
  std::optional<ActiveRecording> active;
  {
    std::lock_guard lock(recorder_mu_);
    active = std::exchange(recorder_, std::nullopt);
  }
  if (active) {
    // The files are finished so they read back whole; the meeting stays "recording" and the
    // next launch takes it up.
    if (active->live) active->live->abandon();
    if (auto r = active->capture->finish(); !r)
      log::warn(kNotetakerTarget, "Notetaker: the recording of {} ended with an error: {}", active->meeting_id, r.error());
    else
      log::info(kNotetakerTarget, "Notetaker: {} was still recording; it is taken up at the next launch",
                active->meeting_id);
  }
  stopping_.request_stop();
  threads_.stop_and_join();
  // Nothing of this notetaker writes any more: notes.db is made whole and closed, so a copy of
  // it alone holds every note. Commands still reaching the store are answered that it is closed.
  if (Status closed = store_->close(); !closed)
    log::warn(kNotetakerTarget, "Notetaker: the notes could not be written into notes.db: {}", closed.error());
}

NotetakerSettings Notetaker::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

NotetakerSettings Notetaker::replace_settings(NotetakerSettings settings) {
  std::lock_guard lock(settings_mu_);
  return std::exchange(settings_, std::move(settings));
}

Status Notetaker::save_settings(NotetakerSettings settings) {
  return save_settings_with([&](NotetakerSettings& s) { s = std::move(settings); });
}

Status Notetaker::save_widget_spot(WidgetPosition position, double offset) {
  return save_settings_with([&](NotetakerSettings& s) {
    s.widget_position = position;
    s.widget_offset = offset;
  });
}

Status Notetaker::save_settings_with(const std::function<void(NotetakerSettings&)>& change) {
  NotetakerSettings saved;
  bool urls_changed = false;
  {
    std::lock_guard save(save_mu_);
    {
      std::lock_guard lock(settings_mu_);
      saved = settings_;
      change(saved);
      urls_changed = saved.calendar_urls != settings_.calendar_urls;
      settings_ = saved;
    }
    if (Status written = write_notetaker_settings_file(notetaker_dir_ / kNotetakerSettingsFile, saved); !written)
      return written;
    if (urls_changed) {
      std::lock_guard lock(calendar_mu_);
      calendar_refreshed_at_.reset();
      if (saved.calendar_urls.empty()) {
        calendar_events_.clear();
        feed_events_.clear();
      }
    }
  }
  if (urls_changed && saved.calendar_urls.empty()) emit_calendar_events(*deps_.events, {});
  bool recording = false;
  {
    std::lock_guard lock(recorder_mu_);
    recording = recorder_.has_value();
  }
  if (recording) place_widget(saved, widget_expanded.load());
  return {};
}

void Notetaker::place_widget(const NotetakerSettings& settings, bool expanded) {
  const WidgetSize size = widget_size(settings.widget_position, expanded);
  deps_.windows->place_widget(settings.widget_position, settings.widget_offset, size.width, size.height);
}

void Notetaker::set_widget_expanded(bool expanded) {
  if (widget_expanded.exchange(expanded) == expanded) return;
  log::debug(kNotetakerTarget, "Notetaker: widget {}", expanded ? "expanded" : "collapsed");
  {
    std::lock_guard lock(recorder_mu_);
    if (!recorder_) return;
  }
  place_widget(settings(), expanded);
}

std::optional<float> Notetaker::widget_mic_level() const {
  std::lock_guard lock(recorder_mu_);
  if (!recorder_) return std::nullopt;
  const CaptureShared& shared = *recorder_->capture->shared();
  if (shared.clock->paused()) return 0.0f;
  return shared.levels.mic.load(std::memory_order_relaxed);
}

void Notetaker::sample_recording_perf() { perf::perf_sample(perf(), perf_sources()); }

std::vector<calendar::CalendarEvent> Notetaker::upcoming_events() const {
  const int64_t now = wall_ms(deps_.wall);
  std::lock_guard lock(calendar_mu_);
  std::vector<calendar::CalendarEvent> out;
  for (const auto& e : calendar_events_)
    if (e.end_ms > now) out.push_back(e);
  return out;
}

NotetakerStatus Notetaker::status() const {
  NotetakerStatus s;
  std::lock_guard recorder(recorder_mu_);
  {
    std::lock_guard lock(processing_mu_);
    s.processing = processing_;
  }
  if (!recorder_) return s;
  const CaptureShared& shared = *recorder_->capture->shared();
  s.state = RecorderState::Recording;
  s.meeting_id = recorder_->meeting_id;
  s.title = recorder_->title;
  s.mic_level = shared.levels.mic.load(std::memory_order_relaxed);
  s.system_level = shared.levels.system.load(std::memory_order_relaxed);
  s.elapsed_ms = shared.clock->elapsed_ms();
  std::lock_guard lock(auto_stop_mu_);
  s.auto_stop_at_ms = auto_stop_at_ms_;
  s.paused = shared.clock->paused();
  return s;
}

std::optional<PopupPayload> Notetaker::popup_data() const {
  std::lock_guard lock(popup_mu_);
  return popup_;
}

LiveState Notetaker::live_state() const {
  LiveState live;
  std::function<std::vector<notes::TranscriptSegment>()> segments;
  {
    std::lock_guard lock(panel_mu_);
    live.panel = panel_;
    segments = live_segments_;
  }
  if (segments) live.segments = segments();
  return live;
}

void Notetaker::set_live_segments_source(std::function<std::vector<notes::TranscriptSegment>()> source) {
  std::lock_guard lock(panel_mu_);
  live_segments_ = std::move(source);
}

bool Notetaker::pause() {
  {
    std::lock_guard lock(recorder_mu_);
    if (!recorder_) return false;
    CaptureShared& shared = *recorder_->capture->shared();
    if (!shared.clock->pause()) return false;
    shared.levels.mic.store(0.0f, std::memory_order_relaxed);
    shared.levels.system.store(0.0f, std::memory_order_relaxed);
    log::info(kNotetakerTarget, "Notetaker: paused");
    std::lock_guard stop_lock(auto_stop_mu_);
    auto_stop_at_ms_.reset();
  }
  emit_meetings_changed();
  return true;
}

bool Notetaker::resume() {
  {
    std::lock_guard lock(recorder_mu_);
    if (!recorder_) return false;
    if (!recorder_->capture->shared()->clock->resume()) return false;
    recorder_->kept_at_ms = wall_ms(deps_.wall);
    log::info(kNotetakerTarget, "Notetaker: resumed");
  }
  emit_meetings_changed();
  return true;
}

void Notetaker::keep_recording() {
  {
    std::lock_guard lock(recorder_mu_);
    if (recorder_) recorder_->kept_at_ms = wall_ms(deps_.wall);
  }
  std::optional<int64_t> had;
  {
    std::lock_guard lock(auto_stop_mu_);
    had = std::exchange(auto_stop_at_ms_, std::nullopt);
  }
  // The countdown had expanded the widget; it goes back to its docked size.
  if (had) set_widget_expanded(false);
  emit_status();
}

void Notetaker::focus_main_window() { deps_.windows->focus_main_window(); }

void Notetaker::open_main_at_meeting(const std::optional<std::string>& meeting_id) {
  focus_main_window();
  deps_.events->emit_ordered("notetaker-open", meeting_id ? ordered_json(*meeting_id) : ordered_json(nullptr));
}

void Notetaker::emit_status() { emit_notetaker_status(*deps_.events, status()); }

void Notetaker::emit_meetings_changed() {
  // The library changed: the change goes into notes.db itself, not only its write-ahead log.
  if (Status s = store_->checkpoint(); !s)
    log::warn(kNotetakerTarget, "Notetaker: the notes could not be written into notes.db: {}", s.error());
  emit_status();
  deps_.events->emit_ordered(kMeetingsChangedEvent, nullptr);
  deps_.windows->refresh_tray();
}

void Notetaker::update_panel(const std::string& meeting_id, const std::function<void(PanelState&)>& change) {
  std::lock_guard order(panel_events_mu_);
  std::optional<PanelState> copy;
  {
    std::lock_guard lock(panel_mu_);
    if (!panel_ || panel_->meeting_id != meeting_id) return;
    change(*panel_);
    copy = panel_;
  }
  emit_panel_state(*deps_.events, *copy);
}

void Notetaker::set_processing_progress(const std::string& meeting_id, float progress) {
  std::lock_guard lock(processing_mu_);
  for (auto& p : processing_)
    if (p.meeting_id == meeting_id) p.progress = progress;
}

bool Notetaker::end_processing(const std::string& meeting_id) {
  std::lock_guard lock(processing_mu_);
  return std::erase_if(processing_, [&](const ProcessingInfo& p) { return p.meeting_id == meeting_id; }) > 0;
}

std::optional<PanelState> Notetaker::panel_state() const {
  std::lock_guard lock(panel_mu_);
  return panel_;
}

void Notetaker::perf_live_model_loaded(const std::string& model, uint64_t load_ms) {
  perf::perf_live_model_loaded(perf(), model, load_ms);
}

void Notetaker::perf_live_chunk(uint64_t samples_16k, double compute_seconds) {
  perf::perf_live_chunk(perf(), samples_16k, compute_seconds);
}

void Notetaker::complete_meeting_perf(const std::string& meeting_id, double processing_seconds) {
  perf::perf_complete_recording(perf(), meeting_id, processing_seconds, wall_ms(deps_.wall));
}

std::optional<Notetaker::RecordingView> Notetaker::recording() const {
  std::lock_guard lock(recorder_mu_);
  if (!recorder_) return std::nullopt;
  const CaptureShared& shared = *recorder_->capture->shared();
  RecordingView v;
  v.meeting_id = recorder_->meeting_id;
  v.title = recorder_->title;
  v.calendar_linked = recorder_->calendar_linked;
  v.event_end_ms = recorder_->event_end_ms;
  v.started_at = recorder_->started_at;
  v.kept_at_ms = recorder_->kept_at_ms;
  v.paused = shared.clock->paused();
  v.last_mic_sound_ms = shared.levels.last_mic_sound_ms.load(std::memory_order_relaxed);
  v.last_system_sound_ms = shared.levels.last_system_sound_ms.load(std::memory_order_relaxed);
  return v;
}

std::optional<int64_t> Notetaker::auto_stop_at_ms() const {
  std::lock_guard lock(auto_stop_mu_);
  return auto_stop_at_ms_;
}

void Notetaker::set_auto_stop_at_ms(std::optional<int64_t> at) {
  std::lock_guard lock(auto_stop_mu_);
  auto_stop_at_ms_ = at;
}

void Notetaker::set_calendar_events(std::vector<calendar::CalendarEvent> events, std::optional<Clock::TimePoint> refreshed_at) {
  std::lock_guard lock(calendar_mu_);
  calendar_events_ = std::move(events);
  calendar_refreshed_at_ = refreshed_at;
}

std::vector<calendar::CalendarEvent> Notetaker::calendar_events() const {
  std::lock_guard lock(calendar_mu_);
  return calendar_events_;
}

std::optional<Clock::TimePoint> Notetaker::calendar_refreshed_at() const {
  std::lock_guard lock(calendar_mu_);
  return calendar_refreshed_at_;
}

void Notetaker::set_popup(std::optional<PopupPayload> popup) {
  std::lock_guard lock(popup_mu_);
  popup_ = std::move(popup);
}

bool Notetaker::was_reminded(const std::string& id) const {
  std::lock_guard lock(reminded_mu_);
  return reminded_event_ids_.count(id) > 0;
}

bool Notetaker::was_auto_started(const std::string& id) const {
  std::lock_guard lock(auto_started_mu_);
  return auto_started_event_ids_.count(id) > 0;
}

std::optional<calendar::CalendarEvent> Notetaker::calendar_event_now(int64_t now_ms) const {
  std::lock_guard lock(calendar_mu_);
  return notetaker::calendar_event_now(calendar_events_, now_ms);
}

void Notetaker::take_feed(const std::vector<std::string>& urls, size_t index,
                          const std::optional<std::vector<calendar::CalendarEvent>>& events) {
  if (index >= urls.size()) return;
  {
    std::lock_guard lock(calendar_mu_);
    feed_events_[urls[index]] = events.value_or(std::vector<calendar::CalendarEvent>{});
    std::vector<calendar::CalendarEvent> all;
    std::set<std::string> taken;
    for (const auto& url : urls) {
      auto it = feed_events_.find(url);
      if (it == feed_events_.end() || !taken.insert(url).second) continue;
      all.insert(all.end(), it->second.begin(), it->second.end());
    }
    calendar_events_ = calendar::sort_and_dedupe_events(std::move(all));
  }
  wake_scheduler();
}

std::vector<calendar::CalendarEvent> Notetaker::refresh_calendar() {
  const NotetakerSettings s = settings();
  const int64_t now = wall_ms(deps_.wall);
  std::vector<calendar::CalendarEvent> fetched;
  const std::stop_token stop = stopping_.get_token();
  if (!s.calendar_urls.empty())
    fetched =
        deps_.fetch_calendar(s.calendar_urls, now - kFetchBackMs, now + kFetchAheadMs, stop,
                             [&](size_t index, const std::optional<std::vector<calendar::CalendarEvent>>& events) {
                               take_feed(s.calendar_urls, index, events);
                             });
  // A refresh cut short by the shutdown has not read every feed: it is not taken as one.
  if (stop.stop_requested()) return {};
  {
    std::lock_guard lock(calendar_mu_);
    for (auto it = feed_events_.begin(); it != feed_events_.end();)
      it = std::find(s.calendar_urls.begin(), s.calendar_urls.end(), it->first) == s.calendar_urls.end()
               ? feed_events_.erase(it)
               : std::next(it);
  }
  set_calendar_events(std::move(fetched), deps_.clock->now());
  std::vector<calendar::CalendarEvent> upcoming = upcoming_events();
  emit_calendar_events(*deps_.events, upcoming);
  deps_.windows->refresh_tray();
  return upcoming;
}

bool Notetaker::refresh_calendar_soon() {
  {
    std::lock_guard lock(refresh_mu_);
    if (refresh_running_) return false;
    refresh_running_ = true;
  }
  auto finished = [this] {
    {
      std::lock_guard lock(refresh_mu_);
      refresh_running_ = false;
    }
    refresh_done_.notify_all();
  };
  Status started = threads_.spawn_named("velto-notetaker-calendar", [self = shared_from_this(), finished] {
    (void)self->refresh_calendar();
    finished();
    self->wake_scheduler();
  });
  if (!started) {
    log::warn(kNotetakerTarget, "Notetaker: the calendars are not fetched now: {}", started.error());
    finished();
    return false;
  }
  return true;
}

bool Notetaker::wait_calendar_refresh(std::chrono::milliseconds bound) {
  std::unique_lock lock(refresh_mu_);
  return refresh_done_.wait_for(lock, bound, [&] { return !refresh_running_; });
}

bool Notetaker::wait_for_next_tick(Clock::Duration period, std::stop_token stop) {
  auto wake = std::make_shared<StopSignal>();
  {
    std::lock_guard lock(tick_mu_);
    if (std::exchange(tick_wanted_, false)) return !stop.stop_requested();
    tick_wake_ = wake;
  }
  {
    std::stop_callback on_stop(stop, [wake] { wake->request_stop(); });
    (void)deps_.clock->sleep_for(period, *wake);
  }
  std::lock_guard lock(tick_mu_);
  tick_wake_.reset();
  tick_wanted_ = false;
  return !stop.stop_requested();
}

void Notetaker::wake_scheduler() {
  std::lock_guard lock(tick_mu_);
  if (tick_wake_)
    tick_wake_->request_stop();
  else
    tick_wanted_ = true;
}

void Notetaker::show_popup(PopupPayload popup) {
  set_popup(popup);
  deps_.windows->show_popup();
  emit_popup(*deps_.events, popup);
}

void Notetaker::show_started_popup() {
  std::optional<std::string> title;
  {
    std::lock_guard lock(recorder_mu_);
    if (recorder_) title = recorder_->title;
  }
  show_popup(PopupPayload{PopupKind::Started, std::nullopt, std::nullopt, std::move(title),
                          wall_ms(deps_.wall) + kStartedPopupMs});
}

void Notetaker::dismiss_popup() {
  set_popup(std::nullopt);
  deps_.windows->hide_popup();
}

bool Notetaker::expire_timed_popup(int64_t now_ms) {
  std::lock_guard lock(popup_mu_);
  if (!popup_ || !popup_->dismiss_at_ms || now_ms < *popup_->dismiss_at_ms) return false;
  popup_.reset();
  return true;
}

bool Notetaker::expire_reminder(int64_t now_ms) {
  std::lock_guard lock(popup_mu_);
  if (!popup_ || popup_->kind != PopupKind::Reminder || !popup_->event) return false;
  if (now_ms <= popup_->event->start_ms + kReminderExpiryMs) return false;
  popup_.reset();
  return true;
}

bool Notetaker::mark_reminded(const std::string& id) {
  std::lock_guard lock(reminded_mu_);
  return reminded_event_ids_.insert(id).second;
}

bool Notetaker::mark_auto_started(const std::string& id) {
  std::lock_guard lock(auto_started_mu_);
  return auto_started_event_ids_.insert(id).second;
}

}  // namespace velto::notetaker
