#pragma once
// What the audio manager, the chimes and the watchdog need of the rest of the application,
// gathered in one place so that tests can provide each piece: the audio service, the settings
// store, the front-end events, the resource and data folders and the hooks into neighbouring
// subsystems (overlay level display, notetaker, transcription coordinator).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_host.h"
#include "platform/shell/event_emitter.h"
#include "settings/settings_store.h"

namespace velto::audio {

struct AudioContext {
  platform::audio::AudioHost* host = nullptr;
  shell::EventEmitter* events = nullptr;
  std::shared_ptr<settings::SettingsStore> settings;  // null: the process-wide store
  // The folder that holds "resources/..." (the Silero model, the chimes).
  std::filesystem::path resource_dir;
  // The application data folder (custom chimes); absent when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  // The laptop lid, for the clamshell microphone. Default: the ACPI lid state.
  std::function<bool()> lid_closed;
  // Whether the notetaker records a meeting (no mute then). Default: never.
  std::function<bool()> meeting_recording;
  // Called before a mute is applied, so that something gives the speakers back should the
  // process die with them muted (the desktop starts its mute guard). Default: nothing.
  std::function<void()> before_mute;
  // The overlay's level display. Default: "mic-level" events at most every 32 ms.
  std::function<void(float)> emit_mic_level;
  // Posts a synthetic toggle press for the binding to the transcription coordinator; false when
  // no coordinator is running.
  std::function<bool(const std::string& binding_id, const std::string& reason)> post_toggle_input;

  settings::AppSettings get_settings() const;
  Status write_settings(settings::AppSettings s) const;
  Result<settings::AppSettings> update_settings(const std::function<void(settings::AppSettings&)>& change) const;
  std::filesystem::path resource(const std::string& relative) const { return resource_dir / relative; }
};

}  // namespace velto::audio
