/*
 * Joins the notetaker to the desktop. start_desktop_notetaker gathers what the notetaker depends
 * on, creates it, lets it recover its meetings, then hands it to the two link classes and starts
 * its threads. The links keep a weak pointer behind a mutex and lock it anew for a call, so the
 * tray and the window modules can exist before the notetaker and outlive it. In the other
 * direction, the notetaker drives its windows through ShellNotetakerWindows, which posts closures
 * to the main thread. A finished drag comes back through widget_snap, which docks the widget,
 * stores its spot and then announces the change.
 */
#include "lib/desktop_notetaker.h"

#include <cmath>

#include "actions/recording_manager_audio.h"
#include "edge_dock/edge_dock.h"
#include "floating/floating_panel.h"
#include "floating/notetaker_windows.h"
#include "logging/log.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/transcription/app_deps.h"
#include "notetaker/core/widget_geometry.h"
#include "notetaker/process/meeting_work.h"
#include "notetaker/process/summary.h"
#include "notetaker/store/notes_writes.h"
#include "overlay/placement.h"
#include "platform/audio/pulse_host.h"
#include "platform/media/music_players.h"

namespace velto::desktop {
namespace {

constexpr const char* kWindowsTarget = "nodra_app_lib::notetaker";
constexpr const char* kWidgetPage = "src/notetaker/widget.html";
// A snap that would move the widget by less than this (points, on its own edge) leaves it be.
constexpr double kSnapSlack = 2;

// The switch has no default, so a compiler can warn when an enumerator is added. The return after
// it covers a value outside the enum.
windows::WidgetEdge widget_edge(notetaker::WidgetPosition p) {
  switch (p) {
    case notetaker::WidgetPosition::Bottom:
      return windows::WidgetEdge::Bottom;
    case notetaker::WidgetPosition::Top:
      return windows::WidgetEdge::Top;
    case notetaker::WidgetPosition::Left:
      return windows::WidgetEdge::Left;
    case notetaker::WidgetPosition::Right:
      return windows::WidgetEdge::Right;
  }
  return windows::WidgetEdge::Right;
}

notetaker::WidgetArea widget_area(const shell::Rect& r) { return {r.x, r.y, r.width, r.height}; }

// Returned when the weak pointer does not lock: before `attach`, or once the notetaker is
// destroyed.
constexpr const char* kNotRunning = "the notetaker is not running";

}  // namespace

void TrayNotetakerLink::attach(std::weak_ptr<notetaker::Notetaker> notetaker) {
  std::lock_guard lock(mu_);
  notetaker_ = std::move(notetaker);
}

// The caller gets a strong reference, so the notetaker cannot be destroyed halfway through its
// call. The mutex covers only the lock of the weak pointer, so a slow notetaker call does not
// block `attach` or other readers.
std::shared_ptr<notetaker::Notetaker> TrayNotetakerLink::notetaker() const {
  std::lock_guard lock(mu_);
  return notetaker_.lock();
}

std::vector<tray::TrayCalendarEvent> TrayNotetakerLink::upcoming_events() {
  std::vector<tray::TrayCalendarEvent> out;
  auto n = notetaker();
  if (!n) return out;
  for (const auto& e : n->upcoming_events()) out.push_back({e.id, e.title, e.start_ms, e.end_ms, e.all_day, e.declined});
  return out;
}

bool TrayNotetakerLink::recording() {
  auto n = notetaker();
  return n && n->status().state == notetaker::RecorderState::Recording;
}

// With no notetaker this is a success with an empty list; a store that cannot be read is an error.
Result<std::vector<tray::TrayNoteEntry>> TrayNotetakerLink::list_meetings() {
  std::vector<tray::TrayNoteEntry> out;
  auto n = notetaker();
  if (!n) return out;
  auto listed = notes::list_meetings(n->store(), std::nullopt);
  if (!listed) return std::move(listed).take_error();
  for (const auto& m : listed.value()) out.push_back({m.id, m.title});
  return out;
}

// Starts without a calendar event: the second argument, which start_recording_for_event fills,
// stays empty. Only success or the error text is passed on.
Status TrayNotetakerLink::start_notetaker() {
  auto n = notetaker();
  if (!n) return make_error(kNotRunning);
  auto started = n->start_notetaker(std::nullopt, std::nullopt);
  if (!started) return make_error(started.error());
  return {};
}

Status TrayNotetakerLink::stop_recording() {
  auto n = notetaker();
  if (!n) return make_error(kNotRunning);
  auto stopped = n->stop_recording();
  if (!stopped) return make_error(stopped.error());
  return {};
}

// Looks through calendar_events() in order, so the first entry wins if an id occurs twice. It
// takes the notetaker by reference: the caller must hold its shared pointer meanwhile.
std::optional<calendar::CalendarEvent> TrayNotetakerLink::event(notetaker::Notetaker& n,
                                                                const std::string& event_id) const {
  for (auto& e : n.calendar_events())
    if (e.id == event_id) return std::move(e);
  return std::nullopt;
}

// An unknown id is an error, but a found event is a success whatever its join_url holds, so
// callers must check the inner optional as well.
Result<std::optional<std::string>> TrayNotetakerLink::join_link(const std::string& event_id) {
  auto n = notetaker();
  if (!n) return make_error(kNotRunning);
  auto e = event(*n, event_id);
  if (!e) return make_error("No calendar event " + event_id);
  return e->join_url;
}

// The event is looked up by id at the time of the call. If it has left the calendar since the
// caller learned the id, this fails rather than starting a recording with no event.
Status TrayNotetakerLink::start_recording_for_event(const std::string& event_id) {
  auto n = notetaker();
  if (!n) return make_error(kNotRunning);
  auto e = event(*n, event_id);
  if (!e) return make_error("No calendar event " + event_id);
  auto started = n->start_notetaker(std::nullopt, std::move(e));
  if (!started) return make_error(started.error());
  return {};
}

void TrayNotetakerLink::open_main_at_meeting(const std::string& meeting_id) {
  if (auto n = notetaker()) n->open_main_at_meeting(meeting_id);
}

void place_widget_window(windows::WindowApp& app, notetaker::WidgetPosition position, double offset, double width,
                         double height) {
  if (!app.shell->has_window(windows::kWidgetLabel)) return;
  (void)app.shell->set_inner_size(windows::kWidgetLabel, width, height);
  // Read from the window as it stands now, so a widget dropped on another monitor docks there.
  const auto area = windows::window_monitor_or_main(app, windows::kWidgetLabel);
  if (!area) return;
  // Uses the size asked for, not one measured back from the window. For example, 26 x 76 on the
  // right edge at offset 0.5 of a 1024 x 768 area goes to x = 1024 - 26 - 4 = 994 and y = 4 + (768
  // - 76 - 8) / 2 = 346.
  const notetaker::WidgetPoint at =
      notetaker::widget_target_position(offset, widget_area(*area), position, width, height);
  // Recorded only when the shell accepted the move, so a refused position is not remembered as the
  // widget's place.
  if (app.shell->set_position(windows::kWidgetLabel, at.x, at.y).ok()) app.widget_placed_at = {at.x, at.y};
}

void NotetakerWindowLink::attach(std::weak_ptr<notetaker::Notetaker> notetaker) {
  std::lock_guard lock(mu_);
  notetaker_ = std::move(notetaker);
}

std::shared_ptr<notetaker::Notetaker> NotetakerWindowLink::notetaker() const {
  std::lock_guard lock(mu_);
  return notetaker_.lock();
}

windows::NotetakerWindows::WidgetSettings NotetakerWindowLink::widget_settings() {
  auto n = notetaker();
  if (!n) return {};
  // One copy for all three fields, so a save made meanwhile cannot pair an old edge with a new
  // offset.
  const notetaker::NotetakerSettings s = n->settings();
  return {widget_edge(s.widget_position), s.widget_offset, s.show_live_panel};
}

// Names the file without checking that it exists.
std::optional<std::filesystem::path> NotetakerWindowLink::panel_frame_path() {
  auto n = notetaker();
  if (!n) return std::nullopt;
  return n->notetaker_dir() / "panel_window.json";
}

void NotetakerWindowLink::widget_snap(windows::WindowApp& app) {
  // Comes before the early returns below, so the page hears of the pointer even when the widget is
  // not moved.
  floating::resend_widget_hover(app);
  auto n = notetaker();
  if (!n) return;
  const notetaker::NotetakerSettings before = n->settings();
  // Read once, so that the choice of edge and the size below agree even if the widget expands or
  // collapses meanwhile.
  const bool expanded = n->widget_expanded.load();
  if (!app.shell->has_window(windows::kWidgetLabel)) return;
  const auto area = windows::window_monitor_or_main(app, windows::kWidgetLabel);
  const auto g = app.shell->geometry(windows::kWidgetLabel);
  // Written as a negation so that a NaN scale is refused along with zero and negative ones, before
  // the divisions below.
  if (!area || !g || !(g->scale > 0)) return;
  // The shell reports pixels, while placement works in points: 1600 px at scale 2 is 800 points.
  const double x = g->x_px / g->scale, y = g->y_px / g->scale;
  const double w = g->outer_width_px / g->scale, h = g->outer_height_px / g->scale;
  const notetaker::WidgetSpot spot = notetaker::nearest_widget_edge(x, y, w, h, widget_area(*area), expanded);
  // The size is that of the new edge, not the one measured: a collapsed widget is 26 x 76 on the
  // right but 84 x 26 at the top. The target must be worked out from the size it will have there.
  const notetaker::WidgetSize size = notetaker::widget_size(spot.position, expanded);
  const notetaker::WidgetPoint target =
      notetaker::widget_target_position(spot.offset, widget_area(*area), spot.position, size.width, size.height);
  // Both axes must be within the slack. With a target of 994,346, a drop at 995,347 is left alone,
  // while one at 996,346 is off by exactly 2 and snaps. A changed edge goes on even when the
  // widget already stands on its target, since the new edge still has to be stored.
  if (std::fabs(target.x - x) < kSnapSlack && std::fabs(target.y - y) < kSnapSlack &&
      spot.position == before.widget_position)
    return;
  log::debug(kWindowsTarget, "Notetaker: widget dropped at {:.0f},{:.0f}; docks on the {} edge at {:.3f} ({}x{})", x, y,
             notetaker::widget_position_name(spot.position), spot.offset, size.width, size.height);
  place_widget_window(app, spot.position, spot.offset, size.width, size.height);
  overlay::refresh_overlay_if_visible(app);
  // Only the two fields change, on the record as it is when saved: a settings save made while
  // the widget was being dragged is kept.
  if (Status saved = n->save_widget_spot(spot.position, spot.offset); !saved)
    log::warn(kWindowsTarget, "Notetaker: could not save Dedi Zer spot: {}", saved.error());
  // Sent after the save, so that a page reading the settings on this event finds the new spot.
  app.events->emit("notetaker-settings-changed", nullptr);
}

// The closure captures the shell pointer by value instead of `this`, and looks for the window only
// when it runs, since the window may have gone after the post. A step that fails does not keep the
// next from being tried.
void ShellNotetakerWindows::focus_main_window() {
  shell::Shell* s = windows_.shell;
  s->run_on_main([s] {
    if (!s->has_window("main")) return;
    (void)s->unminimize("main");
    (void)s->show("main");
    (void)s->set_focus("main");
  });
}

void ShellNotetakerWindows::hide_popup() {
  shell::Shell* s = windows_.shell;
  s->run_on_main([s] {
    if (s->has_window("notetaker_popup")) (void)s->hide("notetaker_popup");
  });
}

void ShellNotetakerWindows::show_popup() {
  windows::WindowApp* app = &windows_;
  app->shell->run_on_main([app] { floating::show_notetaker_popup(*app); });
}

void ShellNotetakerWindows::set_tray_title(const std::optional<std::string>& title) {
  shell::Shell* s = windows_.shell;
  // The title is captured as a copy: the caller's string may be gone by the time the main thread
  // runs this.
  s->run_on_main([s, title] { (void)s->set_tray_title(title); });
}

void ShellNotetakerWindows::show_widget(notetaker::WidgetPosition position, double offset, double width, double height) {
  // Stored on the calling thread before the post, so a panel call made right after this one
  // already sees the new edge.
  widget_edge_.store(widget_edge(position));
  windows::WindowApp* app = &windows_;
  app->shell->run_on_main([app, position, offset, width, height] {
    // Must be asked before ensure_floating_window, which may create the window. The event handler
    // is attached only to a new window; a second attach on a reused one would be redundant.
    const bool existed = app->shell->has_window(windows::kWidgetLabel);
    if (!floating::ensure_floating_window(*app, windows::kWidgetLabel, kWidgetPage, width, height)) return;
    if (!existed)
      app->attach(windows::kWidgetLabel, [app](shell::WindowEvent e) { edge_dock::on_widget_window_event(*app, e); });
    // Placed before it is shown, so it does not appear elsewhere first and then jump.
    place_widget_window(*app, position, offset, width, height);
    (void)app->shell->show(windows::kWidgetLabel);
    floating::start_widget_hover_watch(*app);
    overlay::refresh_overlay_if_visible(*app);
    log::debug(kWindowsTarget, "Recording widget shown on the {} edge at {}",
               notetaker::widget_position_name(position), offset);
  });
}

// Unlike show_widget, this neither creates nor shows the window; with no widget window nothing is
// placed.
void ShellNotetakerWindows::place_widget(notetaker::WidgetPosition position, double offset, double width, double height) {
  widget_edge_.store(widget_edge(position));
  windows::WindowApp* app = &windows_;
  app->shell->run_on_main([app, position, offset, width, height] {
    // The user is dragging the widget or has just let it go (a hover grows and shrinks it on the
    // way): putting it back on its stored spot now would undo the drag before the snap reads
    // where it was left. It only takes its new size; the snap places it.
    if (app->notetaker && edge_dock::dock_move_pending(app->notetaker->widget_watch())) {
      if (app->shell->has_window(windows::kWidgetLabel))
        (void)app->shell->set_inner_size(windows::kWidgetLabel, width, height);
      return;
    }
    place_widget_window(*app, position, offset, width, height);
    overlay::refresh_overlay_if_visible(*app);
  });
}

// The window is hidden, not destroyed, so the next show_widget finds it and keeps its event
// handler.
void ShellNotetakerWindows::hide_widget() {
  windows::WindowApp* app = &windows_;
  app->shell->run_on_main([app] {
    if (!app->shell->has_window(windows::kWidgetLabel)) return;
    (void)app->shell->hide(windows::kWidgetLabel);
    overlay::refresh_overlay_if_visible(*app);
  });
}

void ShellNotetakerWindows::show_live_notes_panel() {
  windows::WindowApp* app = &windows_;
  // Taken at the time of the call, so an edge change made before the posted task runs does not
  // affect this panel.
  const windows::WidgetEdge edge = widget_edge_.load();
  app->shell->run_on_main([app, edge] { floating::show_live_notes_panel(*app, edge); });
}

void ShellNotetakerWindows::hide_live_notes_panel() {
  shell::Shell* s = windows_.shell;
  s->run_on_main([s] {
    if (s->has_window(windows::kPanelLabel)) (void)s->hide(windows::kPanelLabel);
  });
}

void ShellNotetakerWindows::toggle_live_notes_panel() {
  windows::WindowApp* app = &windows_;
  const windows::WidgetEdge edge = widget_edge_.load();
  app->shell->run_on_main([app, edge] {
    shell::Shell* s = app->shell;
    // Visibility is read inside the task, so a second toggle sees what the first one did. If it
    // cannot be read, the panel counts as hidden and is shown.
    if (s->has_window(windows::kPanelLabel) && s->is_visible(windows::kPanelLabel).value_or(false))
      (void)s->hide(windows::kPanelLabel);
    else
      floating::show_live_notes_panel(*app, edge);
  });
}

void ShellNotetakerWindows::refresh_tray() {
  // An empty std::function throws when called, so it is not posted.
  if (refresh_tray_) windows_.shell->run_on_main(refresh_tray_);
}

Result<std::unique_ptr<notetaker::NotetakerService>> start_desktop_notetaker(DesktopNotetakerParts parts) {
  notetaker::NotetakerDeps deps;
  deps.data_dir = parts.data_dir;
  if (parts.events) deps.events = parts.events;
  if (parts.windows) deps.windows = parts.windows;
  // A factory rather than a host: nothing connects here, and a failed connection is returned as an
  // error to whoever calls it.
  deps.audio = []() -> Result<std::shared_ptr<platform::audio::AudioHost>> {
    auto host = platform::audio::connect_pulse_host("Velto");
    if (!host) return std::move(host).take_error();
    return std::shared_ptr<platform::audio::AudioHost>(std::move(host).value());
  };
  deps.music = platform::media::mpris_players();
  deps.calls = platform::calls::desktop_call_signals();
  if (auto app = parts.dictation) {
    // Weak, because the dictation also gets a callback into the notetaker further down; strong
    // pointers both ways would keep the two alive for good.
    std::weak_ptr<actions::DictationApp> weak = app;
    deps.dictation = std::make_shared<notetaker::PollingDictationGate>(
        [weak]() -> std::optional<bool> {
          auto a = weak.lock();
          // Three answers: no value when the dictation is gone or its audio is not a
          // RecordingManagerAudio, otherwise true or false from the recording flag.
          if (!a || !std::dynamic_pointer_cast<actions::RecordingManagerAudio>(a->audio)) return std::nullopt;
          return actions::dictation_recording().load(std::memory_order_acquire);
        },
        [weak](const std::string& reason) {
          auto a = weak.lock();
          auto recording = a ? std::dynamic_pointer_cast<actions::RecordingManagerAudio>(a->audio) : nullptr;
          // Does nothing when either of those is absent.
          if (recording) audio::finish_dictation_early(*recording->manager(), reason);
        });
  }
  // Without a transcription manager, deps.work keeps its default.
  if (parts.dictation && parts.dictation->transcription) {
    notetaker::MeetingWorkParts work;
    auto manager = parts.dictation->transcription;
    work.speech = std::make_shared<notetaker::ManagerSpeech>(manager);
    std::weak_ptr<transcription::TranscriptionManager> weak = manager;
    // The settings are fetched through the callback at each call instead of being copied now, so
    // later changes are seen. Once the manager is gone it gives default settings.
    work.summaries = std::make_shared<notetaker::ChatSummaries>(notetaker::SummaryDeps{
        [weak] {
          auto m = weak.lock();
          return m ? m->settings() : settings::AppSettings{};
        },
        nullptr});
    // The live transcript runs on an engine of its own, so dictation keeps its model meanwhile.
    work.live_speech = [weak]() -> std::shared_ptr<notetaker::MeetingSpeech> {
      auto m = weak.lock();
      if (!m) return nullptr;
      // Each call builds a new manager; what it takes from the dictation's manager is the model
      // catalog.
      transcription::ManagerDeps d = transcription::application_manager_deps(m->model_catalog(), nullptr);
      d.quiet = true;
      d.start_idle_watcher = false;
      return std::make_shared<notetaker::ManagerSpeech>(transcription::TranscriptionManager::create(std::move(d)));
    };
    deps.work = std::make_shared<notetaker::VeltoMeetingWork>(std::move(work));
  }
  auto created = notetaker::Notetaker::create(std::move(deps));
  // A failure leaves here before anything is registered or attached, so the links go on answering
  // as if there were no notetaker.
  if (!created) return std::move(created).take_error();
  std::shared_ptr<notetaker::Notetaker> n = std::move(created).value();
  auto service = std::make_unique<notetaker::NotetakerService>(n);
  // Runs before the links are attached and the threads started, so no recording begun through them
  // can be mistaken for one left over.
  n->recover_meetings();
  // The dictation's mute reads the notetaker's recording slot (under the notetaker's lock).
  if (parts.dictation)
    parts.dictation->meeting->set([weak = std::weak_ptr<notetaker::Notetaker>(n)] {
      auto strong = weak.lock();
      return strong && strong->recording().has_value();
    });
  if (parts.state) parts.state->manage(n);
  if (parts.link) parts.link->attach(n);
  if (parts.tray) parts.tray->attach(n);
  // Last, because a thread may show the widget on its first pass, and the window link must by then
  // answer with the stored settings.
  n->start_background_threads();
  return service;
}

}  // namespace velto::desktop
