#include "lib/desktop_notetaker.h"

#include "actions/recording_manager_audio.h"
#include "logging/log.h"
#include "managers/audio/audio_recording_manager.h"
#include "platform/audio/pulse_host.h"
#include "platform/media/music_players.h"

namespace velto::desktop {
namespace {

constexpr const char* kWindowsTarget = "nodra_app_lib::notetaker";

}  // namespace

void ShellNotetakerWindows::focus_main_window() {
  shell::Shell* s = &shell_;
  s->run_on_main([s] {
    if (!s->has_window("main")) return;
    (void)s->unminimize("main");
    (void)s->show("main");
    (void)s->set_focus("main");
  });
}

void ShellNotetakerWindows::hide_popup() {
  shell::Shell* s = &shell_;
  s->run_on_main([s] {
    if (s->has_window("notetaker_popup")) (void)s->hide("notetaker_popup");
  });
}

void ShellNotetakerWindows::show_widget(notetaker::WidgetPosition position, double offset, double width, double height) {
  log::debug(kWindowsTarget, "the recording widget ({} {}, {}x{}) comes with the windows module",
             notetaker::widget_position_name(position), offset, width, height);
}

void ShellNotetakerWindows::hide_widget() {
  shell::Shell* s = &shell_;
  s->run_on_main([s] {
    if (s->has_window("notetaker_widget")) (void)s->hide("notetaker_widget");
  });
}

void ShellNotetakerWindows::show_live_notes_panel() {
  log::debug(kWindowsTarget, "the live notes panel comes with the windows module");
}

void ShellNotetakerWindows::refresh_tray() {
  if (refresh_tray_) shell_.run_on_main(refresh_tray_);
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
  if (auto app = parts.dictation) {
    std::weak_ptr<actions::DictationApp> weak = app;
    deps.dictation = std::make_shared<notetaker::PollingDictationGate>(
        [weak]() -> std::optional<bool> {
          auto a = weak.lock();
          if (!a || !std::dynamic_pointer_cast<actions::RecordingManagerAudio>(a->audio)) return std::nullopt;
          return actions::DICTATION_RECORDING().load(std::memory_order_acquire);
        },
        [weak](const std::string& reason) {
          auto a = weak.lock();
          auto recording = a ? std::dynamic_pointer_cast<actions::RecordingManagerAudio>(a->audio) : nullptr;
          if (recording) audio::finish_dictation_early(*recording->manager(), reason);
        });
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
