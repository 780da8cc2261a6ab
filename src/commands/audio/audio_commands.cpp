#include "commands/audio/audio_commands.h"

#include <fmt/format.h>

#include <filesystem>

#include "audio_feedback/chimes.h"
#include "audio_toolkit/audio/recorder/input_stream.h"
#include "commands/app/app_services.h"
#include "commands/app/settings_change.h"
#include "commands/bindings/audio_types.h"
#include "commands/bindings/settings_types.h"
#include "logging/log.h"
#include "managers/audio/audio_recording_manager.h"
#include "settings/settings_store.h"

namespace velto::commands {
namespace {

constexpr const char* kTarget = "nodra_app_lib::commands::audio";
using audio::AudioRecordingManager;
using Manager = std::shared_ptr<AudioRecordingManager>;

// The device-name sentinel: "default" (exactly) stands for no choice, the system default.
std::optional<std::string> stored_device(const std::string& name) {
  if (name == "default") return std::nullopt;
  return name;
}
std::string shown_device(const std::optional<std::string>& name) { return name ? *name : "default"; }

Result<Manager> recording_manager(AppContext& app, const char* command) {
  auto manager = app.state.try_get<AudioRecordingManager>();
  if (!manager) return make_error(not_managed_text("audioRecordingManager", command));
  return manager;
}

// A step that blocks on audio devices; a step that throws fails as a task that could not be
// joined.
template <class Step>
Status blocking_step(Step step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return make_error(fmt::format("audio task join failed: {}", e.what()));
  }
}

Status wrapped(Status s, const char* context) {
  if (s.ok()) return s;
  return make_error(context + s.error());
}

Result<std::vector<AudioDevice>> device_list(AppContext& app, const char* command, bool input) {
  auto manager = recording_manager(app, command);
  if (!manager.ok()) return std::move(manager).take_error();
  std::vector<AudioDevice> out{{"default", "Default", true}};
  Status listed = blocking_step([&]() -> Status {
    auto& host = *(*manager)->context().host;
    auto devices = input ? audio::list_input_devices(host) : audio::list_output_devices(host);
    if (!devices.ok())
      return make_error((input ? "Failed to list audio devices: " : "Failed to list output devices: ") + devices.error());
    for (const auto& d : *devices) out.push_back({d.index, d.name, false});
    return {};
  });
  if (!listed.ok()) return make_error(listed.error());
  return out;
}

bool equals_ignoring_ascii_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The channels the recorder would open the named input device with; 1 when no such device is
// found (the stream then falls back to the default device).
Result<uint16_t> microphone_channel_count(platform::audio::AudioHost& host, const std::string& name) {
  std::optional<platform::audio::DeviceId> device;
  if (equals_ignoring_ascii_case(name, "default")) {
    auto id = host.default_input_device();
    if (!id) return uint16_t{1};
    device = *id;
  } else {
    auto devices = audio::list_input_devices(host);
    if (!devices) return make_error("Failed to list audio devices: " + devices.error());
    for (const auto& d : *devices)
      if (d.name == name) {
        device = d.id;
        break;
      }
    if (!device) return uint16_t{1};
  }
  auto config = audio::choose_input_config(host, *device);
  if (!config) return make_error("Failed to get microphone config: " + config.error());
  return config->channels;
}

// The preview's answer: what kept the sound from playing, for the page to show beside its button.
Status play_test_sound(AppContext& app, const std::string& sound_type) {
  if (sound_type != "start" && sound_type != "stop") {
    log::warn(kTarget, "Unknown sound type: {}", sound_type);
    return make_error("Unknown sound type: " + sound_type);
  }
  auto manager = app.state.try_get<AudioRecordingManager>();
  if (!manager) {
    log::warn(kTarget, "No audio service: test sound '{}' not played", sound_type);
    return make_error("No sound server is available");
  }
  const settings::AppSettings s = settings::get_settings();
  auto path = audio::chime_path(manager->context(), s.sound_theme,
                                sound_type == "stop" ? audio::Chime::Stop : audio::Chime::Start);
  if (!path) return make_error("The sound has no file");
  // The test plays whether or not chimes are on, on the chosen output device, never on one a
  // recording in progress pinned.
  Status played = [&] {
    if (auto player = app.state.try_get<audio::ChimePlayer>()) return player->try_play_chime_file(*path, false);
    return audio::ChimePlayer(manager->context()).try_play_chime_file(*path, false);
  }();
  if (!played) return make_error(fmt::format("Could not play '{}': {}", path->filename().string(), played.error()));
  return {};
}

CustomSounds check_custom_sounds(AppContext& app) {
  auto dir = services_of(app).app_data_dir();
  auto exists = [&](const char* kind) {
    if (!dir.ok()) return false;
    std::error_code ec;
    return std::filesystem::exists(*dir / fmt::format("custom_{}.wav", kind), ec) && !ec;
  };
  return CustomSounds{exists("start"), exists("stop")};
}

Status change_vad_backend(AppContext& app, settings::VadBackend backend) {
  if (settings::get_settings().vad_backend == backend) return {};
  auto manager = recording_manager(app, "change_vad_backend_setting");
  if (!manager.ok()) return std::move(manager).take_error();
  Status switched = blocking_step([&]() -> Status {
    return wrapped((*manager)->switch_vad_backend(backend), "Failed to update VAD backend: ");
  });
  if (!switched.ok()) return switched;
  change_settings([&](settings::AppSettings& s) { s.vad_backend = backend; });
  return {};
}

}  // namespace

Status register_audio_commands(CommandList& list) {
  std::vector<CommandDefinition> c;
  c.push_back(make_command(
      "update_microphone_mode", Mode::Async, "",
      [](AppContext& app, bool always_on) -> Status {
        // Saved first: the choice stays even when the stream cannot follow it now.
        change_settings([&](settings::AppSettings& s) { s.always_on_microphone = always_on; });
        auto manager = recording_manager(app, "update_microphone_mode");
        if (!manager.ok()) return std::move(manager).take_error();
        return blocking_step([&] {
          return wrapped((*manager)->update_mode(always_on ? audio::MicrophoneMode::AlwaysOn
                                                           : audio::MicrophoneMode::OnDemand),
                         "Failed to update microphone mode: ");
        });
      },
      arg<bool>("always_on")));
  c.push_back(make_command("get_microphone_mode", Mode::Sync, "", [](AppContext&) -> Result<bool> {
    return settings::get_settings().always_on_microphone;
  }));
  c.push_back(make_command("get_windows_microphone_permission_status", Mode::Sync, "",
                           [](AppContext&) { return WindowsMicrophonePermissionStatus{}; }));
  c.push_back(make_command("open_microphone_privacy_settings", Mode::Sync, "", [](AppContext&) -> Status {
    return make_error("Opening microphone privacy settings is only supported on Windows");
  }));
  c.push_back(make_command("get_available_microphones", Mode::Async, "", [](AppContext& app) {
    return device_list(app, "get_available_microphones", true);
  }));
  c.push_back(make_command(
      "set_selected_microphone", Mode::Async, "",
      [](AppContext& app, std::string device_name) -> Status {
        // Saved first: the choice stays even when the stream cannot follow it now.
        change_settings([&](settings::AppSettings& s) { s.selected_microphone = stored_device(device_name); });
        auto manager = recording_manager(app, "set_selected_microphone");
        if (!manager.ok()) return std::move(manager).take_error();
        return blocking_step(
            [&] { return wrapped((*manager)->update_selected_device(), "Failed to update selected device: "); });
      },
      arg<std::string>("device_name")));
  c.push_back(make_command("get_selected_microphone", Mode::Sync, "", [](AppContext&) -> Result<std::string> {
    return shown_device(settings::get_settings().selected_microphone);
  }));
  c.push_back(make_command("get_available_output_devices", Mode::Async, "", [](AppContext& app) {
    return device_list(app, "get_available_output_devices", false);
  }));
  c.push_back(make_command(
      "set_selected_output_device", Mode::Sync, "",
      [](AppContext&, std::string device_name) -> Status {
        change_settings([&](settings::AppSettings& s) { s.selected_output_device = stored_device(device_name); });
        return {};
      },
      arg<std::string>("device_name")));
  c.push_back(make_command("get_selected_output_device", Mode::Sync, "", [](AppContext&) -> Result<std::string> {
    return shown_device(settings::get_settings().selected_output_device);
  }));
  c.push_back(make_command(
      "play_test_sound", Mode::Async, "",
      [](AppContext& app, std::string sound_type) { return play_test_sound(app, sound_type); },
      arg<std::string>("sound_type")));
  c.push_back(make_command("check_custom_sounds", Mode::Sync, "", check_custom_sounds));
  c.push_back(make_command(
      "set_clamshell_microphone", Mode::Sync, "",
      [](AppContext&, std::string device_name) -> Status {
        change_settings([&](settings::AppSettings& s) { s.clamshell_microphone = stored_device(device_name); });
        return {};
      },
      arg<std::string>("device_name")));
  c.push_back(make_command("get_clamshell_microphone", Mode::Sync, "", [](AppContext&) -> Result<std::string> {
    return shown_device(settings::get_settings().clamshell_microphone);
  }));
  c.push_back(make_command("is_recording", Mode::Sync, "", [](AppContext& app) {
    auto manager = app.state.try_get<AudioRecordingManager>();
    return manager && manager->dictation_active.load(std::memory_order_acquire);
  }));
  c.push_back(make_command(
      "get_microphone_channels", Mode::Async, "",
      [](AppContext& app, std::string device_name) -> Result<uint16_t> {
        auto manager = recording_manager(app, "get_microphone_channels");
        if (!manager.ok()) return std::move(manager).take_error();
        Result<uint16_t> count = uint16_t{1};
        Status ran = blocking_step([&]() -> Status {
          count = microphone_channel_count(*(*manager)->context().host, device_name);
          return {};
        });
        if (!ran.ok()) return make_error(ran.error());
        return count;
      },
      arg<std::string>("device_name")));
  c.push_back(make_command(
      "set_selected_channel", Mode::Async, "",
      [](AppContext& app, std::optional<uint16_t> channel) -> Status {
        auto manager = recording_manager(app, "set_selected_channel");
        if (!manager.ok()) return std::move(manager).take_error();
        Status updated = blocking_step([&] {
          return wrapped((*manager)->update_selected_channel(channel), "Failed to update channel selection: ");
        });
        if (!updated.ok()) return updated;
        // Saved only once the stream took the channel.
        change_settings([&](settings::AppSettings& s) { s.selected_channel = channel; });
        return {};
      },
      arg<std::optional<uint16_t>>("channel")));
  c.push_back(make_command("change_vad_backend_setting", Mode::Async, "", change_vad_backend,
                           arg<settings::VadBackend>("backend")));
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
