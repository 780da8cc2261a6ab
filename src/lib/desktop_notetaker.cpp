#include "lib/desktop_notetaker.h"

#include "actions/recording_manager_audio.h"
#include "floating/notetaker_windows.h"
#include "logging/log.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/transcription/app_deps.h"
#include "notetaker/process/meeting_work.h"
#include "notetaker/process/summary.h"
#include "platform/audio/pulse_host.h"
#include "platform/media/music_players.h"

namespace velto::desktop {
namespace {

constexpr const char* kWindowsTarget = "nodra_app_lib::notetaker";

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

}  // namespace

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
  s->run_on_main([s, title] { (void)s->set_tray_title(title); });
}

void ShellNotetakerWindows::show_widget(notetaker::WidgetPosition position, double offset, double width, double height) {
  widget_edge_.store(widget_edge(position));
  log::debug(kWindowsTarget, "the recording widget ({} {}, {}x{}) comes with the windows module",
             notetaker::widget_position_name(position), offset, width, height);
}

void ShellNotetakerWindows::place_widget(notetaker::WidgetPosition position, double offset, double width, double height) {
  widget_edge_.store(widget_edge(position));
  log::debug(kWindowsTarget, "the recording widget ({} {}, {}x{}) comes with the windows module",
             notetaker::widget_position_name(position), offset, width, height);
}

void ShellNotetakerWindows::hide_widget() {
  shell::Shell* s = windows_.shell;
  s->run_on_main([s] {
    if (s->has_window("notetaker_widget")) (void)s->hide("notetaker_widget");
  });
}

void ShellNotetakerWindows::show_live_notes_panel() {
  windows::WindowApp* app = &windows_;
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
    if (s->has_window(windows::kPanelLabel) && s->is_visible(windows::kPanelLabel).value_or(false))
      (void)s->hide(windows::kPanelLabel);
    else
      floating::show_live_notes_panel(*app, edge);
  });
}

void ShellNotetakerWindows::refresh_tray() {
  if (refresh_tray_) windows_.shell->run_on_main(refresh_tray_);
}

Result<std::unique_ptr<notetaker::NotetakerService>> start_desktop_notetaker(DesktopNotetakerParts parts) {
  notetaker::NotetakerDeps deps;
  deps.data_dir = parts.data_dir;
  if (parts.events) deps.events = parts.events;
  if (parts.windows) deps.windows = parts.windows;
  deps.audio = []() -> Result<std::shared_ptr<platform::audio::AudioHost>> {
    auto host = platform::audio::connect_pulse_host("Velto");
    if (!host) return std::move(host).take_error();
    return std::shared_ptr<platform::audio::AudioHost>(std::move(host).value());
  };
  deps.music = platform::media::mpris_players();
  deps.calls = platform::calls::desktop_call_signals();
  if (auto app = parts.dictation) {
    std::weak_ptr<actions::DictationApp> weak = app;
    deps.dictation = std::make_shared<notetaker::PollingDictationGate>(
        [weak]() -> std::optional<bool> {
          auto a = weak.lock();
          if (!a || !std::dynamic_pointer_cast<actions::RecordingManagerAudio>(a->audio)) return std::nullopt;
          return actions::dictation_recording().load(std::memory_order_acquire);
        },
        [weak](const std::string& reason) {
          auto a = weak.lock();
          auto recording = a ? std::dynamic_pointer_cast<actions::RecordingManagerAudio>(a->audio) : nullptr;
          if (recording) audio::finish_dictation_early(*recording->manager(), reason);
        });
  }
  if (parts.dictation && parts.dictation->transcription) {
    notetaker::MeetingWorkParts work;
    auto manager = parts.dictation->transcription;
    work.speech = std::make_shared<notetaker::ManagerSpeech>(manager);
    std::weak_ptr<transcription::TranscriptionManager> weak = manager;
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
      transcription::ManagerDeps d = transcription::application_manager_deps(m->model_catalog(), nullptr);
      d.quiet = true;
      d.start_idle_watcher = false;
      return std::make_shared<notetaker::ManagerSpeech>(transcription::TranscriptionManager::create(std::move(d)));
    };
    deps.work = std::make_shared<notetaker::VeltoMeetingWork>(std::move(work));
  }
  auto created = notetaker::Notetaker::create(std::move(deps));
  if (!created) return std::move(created).take_error();
  std::shared_ptr<notetaker::Notetaker> n = std::move(created).value();
  auto service = std::make_unique<notetaker::NotetakerService>(n);
  n->recover_meetings();
  if (parts.state) parts.state->manage(n);
  n->start_background_threads();
  return service;
}

}  // namespace velto::desktop
