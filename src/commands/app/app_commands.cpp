/*
 * Builds the app-level commands that the frontend calls and adds them to a command list. Most
 * handlers are thin lambdas that reach the platform through services_of(app), or read and change
 * the stored settings; the longer ones are free functions above the registration. Handlers share
 * state through app.state, which holds the input simulator, the marker for initialized shortcuts
 * and the recording objects. The two initialize commands look there first, so a repeated call
 * succeeds without doing the work again. Failures that the caller should see travel back as a
 * Status or Result with a prefix that names the failed step.
 */
#include "commands/app/app_commands.h"

#include "commands/app/app_services.h"
#include "commands/app/log_level_arg.h"
#include "commands/app/log_target.h"
#include "commands/bindings/perf_types.h"
#include "commands/bindings/settings_types.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "managers/transcription/transcription_manager.h"
#include "perf/perf_snapshot.h"
#include "settings/defaults.h"
#include "settings/settings_store.h"
#include "settings/updater_flag.h"
#include "utils/utf8.h"

namespace velto::commands {
namespace {

using settings::AppSettings;

// Wraps a path failure or opener failure with the command's own text.
Status open_folder(AppServices& services, const Result<std::filesystem::path>& folder, const char* resolve_text,
                   const char* open_text) {
  // With resolve_text "Failed to get log directory: " and the error "no home", the caller gets
  // "Failed to get log directory: no home". The opener is not called in that case, so the folder
  // is dereferenced only when it holds a path.
  if (!folder.ok()) return make_error(resolve_text + folder.error());
  if (Status s = services.open_folder(*folder); !s.ok()) return make_error(open_text + s.error());
  return {};
}

// The result is meant for display: bytes that are not valid UTF-8 are replaced, so the text may no
// longer name the same folder. The open commands therefore hand the path itself to the service.
Result<std::string> path_text(const Result<std::filesystem::path>& p, const char* context) {
  if (!p.ok()) return make_error(context + p.error());
  return utf8_lossy(p->string());
}

void finish_recording(AppContext& app) {
  auto recorder = app.state.try_get<RecordingBindingSource>();
  if (!recorder) return;
  // The toggle press below could start a recording if none were running, so without a binding id
  // nothing is posted.
  auto binding = recorder->recording_binding_id();
  if (!binding) return;
  auto coordinator = app.state.try_get<TranscriptionInputSink>();
  if (!coordinator) {
    log::warn("nodra_app_lib::signal_handle", "TranscriptionCoordinator not initialized");
    return;
  }
  // A synthetic toggle press of the recording's own binding: the coordinator stops it.
  coordinator->post_input(
      CoordinatorInput{*binding, "overlay", true, settings::ShortcutActivation::Toggle, 0, true});
}

Status initialize_input_simulator(AppContext& app) {
  // Keeps a repeated call from opening a second simulator.
  if (app.state.has<InputSimulatorState>()) {
    log::debug(kTarget, "Input simulator already initialized");
    return {};
  }
  // A failure registers nothing, so a later call tries again from the start.
  auto simulator = services_of(app).create_input_simulator();
  if (!simulator.ok()) {
    log::warn(kTarget, "Failed to initialize input simulator: {} (typing needs an X display with XTest)",
              simulator.error());
    return make_error("Failed to initialize input system: " + simulator.error());
  }
  // The simulator is moved in before the state is registered, so code that finds the state in
  // app.state also finds its simulator.
  auto state = std::make_shared<InputSimulatorState>();
  state->simulator = std::move(*simulator);
  // A concurrent call may have registered one meanwhile; the first stays.
  app.state.manage(std::move(state));
  log::info(kTarget, "Input simulator initialized after the permission grant");
  return {};
}

// Starts one of two shortcut backends, chosen by the stored setting, with the shell's as the
// fallback. A nodra-keys failure is logged and not returned, so the caller gets success on this
// path too.
Status initialize_shortcuts(AppContext& app) {
  // The early return also skips the reconcile step at the end.
  if (app.state.has<ShortcutsInitialized>()) {
    log::debug(kTarget, "Shortcuts already initialized");
    return {};
  }
  AppServices& services = services_of(app);
  const AppSettings s = settings::get_settings_logged();
  if (s.keyboard_implementation == settings::KeyboardImplementation::NodraKeys) {
    if (Status hook = services.init_nodra_keys_shortcuts(); !hook.ok()) {
      log::error(kTarget, "Failed to initialize nodra-keys shortcuts: {}", hook.error());
      log::warn(kTarget, "Falling back to the shell's global shortcuts and saving that choice");
      // Changes this one field and leaves the other settings alone. If saving fails, the shell
      // shortcuts still start for this run, but the stored choice remains NodraKeys.
      auto saved = settings::update_settings(
          [](AppSettings& x) { x.keyboard_implementation = settings::KeyboardImplementation::Shell; });
      if (!saved.ok()) log::warn(kTarget, "Saving the keyboard implementation: {}", saved.error());
      services.init_shell_shortcuts();
    }
  } else {
    services.init_shell_shortcuts();
  }
  // Set after either backend, the fallback included, so a later call does not try nodra-keys again
  // while this state lives.
  app.state.manage(std::make_shared<ShortcutsInitialized>());
  services.reconcile_secure_input_fallback();
  log::info(kTarget, "Shortcuts initialized successfully");
  return {};
}

// Applies the level to the file log at once, then stores it. Trace (5) gives a filter value of 0
// and error (1) gives 4. A failed save is only logged: the new level stays in force and the
// command reports success.
Status set_log_level(AppContext&, LogLevelArg arg) {
  // trace 5 .. error 1: the file filter's scale runs the other way.
  log::file_log_level = static_cast<uint8_t>(5 - static_cast<int>(arg.level));
  auto saved = settings::update_settings([&](AppSettings& s) { s.log_level = arg.level; });
  if (!saved.ok()) log::warn(kTarget, "Saving the log level: {}", saved.error());
  return {};
}

}  // namespace

// Collects the definitions first and adds them at the end, in the order written here.
Status register_app_commands(CommandList& list) {
  std::vector<CommandDefinition> commands;
  commands.push_back(make_command("trigger_update_check", Mode::Sync, "", [](AppContext& app) -> Status {
    // Both checks must pass before the event goes out: the user's own setting and the updater
    // flag. A blocked check still returns success, so the caller cannot tell from the result
    // whether an event was sent.
    if (!settings::get_settings().update_checks_enabled) return {};
    if (settings::updater_disabled()) return {};
    app.emitter->emit("check-for-updates", nullptr);
    return {};
  }));
  commands.push_back(make_command("show_main_window_command", Mode::Sync, "", [](AppContext& app) -> Status {
    services_of(app).show_main_window();
    return {};
  }));
  commands.push_back(make_command("cancel_operation", Mode::Sync, "",
                                  [](AppContext& app) { services_of(app).cancel_current_operation(); }));
  commands.push_back(make_command(
      "finish_recording", Mode::Sync,
      doc_text({"The \u2713 on the recording pill: stop recording and paste, same as pressing",
                "the shortcut again. Does nothing when not recording, so it never starts one."}),
      [](AppContext& app) { finish_recording(app); }));
  // Reports the updater flag alone; the user's update_checks_enabled setting plays no part.
  commands.push_back(make_command("is_update_checks_locked", Mode::Sync, "",
                                  [](AppContext&) { return settings::updater_disabled(); }));
  commands.push_back(make_command("get_app_dir_path", Mode::Sync, "", [](AppContext& app) {
    return path_text(services_of(app).app_data_dir(), "Failed to get app data directory: ");
  }));
  commands.push_back(make_command(
      "get_app_settings", Mode::Sync, "",
      [](AppContext&, std::string window) -> Result<AppSettings> {
        // This is a local copy, so clearing keys below leaves the stored settings untouched.
        // Provider entries stay with an empty key: {"a": "k"} reaches other windows as {"a": ""}.
        AppSettings s = settings::get_settings();
        // Only the main window shows and edits API keys; the other pages read settings alone.
        if (window != "main")
          for (auto& [provider, key] : s.post_process_api_keys) key.clear();
        return s;
      },
      calling_window()));
  commands.push_back(make_command("get_default_settings", Mode::Sync, "",
                                  [](AppContext&) -> Result<AppSettings> { return settings::default_settings(); }));
  commands.push_back(make_command("get_log_dir_path", Mode::Sync, "", [](AppContext& app) {
    return path_text(services_of(app).log_dir(), "Failed to get log directory: ");
  }));
  commands.push_back(make_command("set_log_level", Mode::Sync, "", set_log_level, arg<LogLevelArg>("level")));
  commands.push_back(make_command("open_recordings_folder", Mode::Async, "", [](AppContext& app) -> Status {
    AppServices& s = services_of(app);
    auto dir = s.app_data_dir();
    // An app data path of /data becomes /data/recordings, which is neither checked nor created
    // here. A failed lookup is passed on unchanged, so open_folder reports it with the first of
    // the two texts.
    Result<std::filesystem::path> folder = dir.ok() ? Result<std::filesystem::path>(*dir / "recordings") : dir;
    return open_folder(s, folder, "Failed to get app data directory: ", "Failed to open recordings folder: ");
  }));
  commands.push_back(make_command("open_log_dir", Mode::Async, "", [](AppContext& app) -> Status {
    AppServices& s = services_of(app);
    return open_folder(s, s.log_dir(), "Failed to get log directory: ", "Failed to open log directory: ");
  }));
  commands.push_back(make_command("open_app_data_dir", Mode::Async, "", [](AppContext& app) -> Status {
    AppServices& s = services_of(app);
    return open_folder(s, s.app_data_dir(), "Failed to get app data directory: ",
                       "Failed to open app data directory: ");
  }));
  // The service answers with a number, and just the value 1 counts as available.
  commands.push_back(make_command(
      "check_apple_intelligence_available", Mode::Sync,
      doc_text({"Check if Apple Intelligence is available on this device.",
                "Called by the frontend when the user selects Apple Intelligence provider."}),
      [](AppContext& app) { return services_of(app).is_apple_intelligence_available() == 1; }));
  commands.push_back(make_command(
      "initialize_input_simulator", Mode::Sync,
      doc_text({"Initialize the keyboard and text input simulator.",
                "Fails while the system refuses simulated input (on macOS: no accessibility permission)."}),
      initialize_input_simulator));
  commands.push_back(make_command(
      "initialize_shortcuts", Mode::Sync,
      doc_text({"Initialize keyboard shortcuts.",
                "On macOS, this should be called after accessibility permissions are granted.",
                "This is idempotent - calling it multiple times is safe."}),
      initialize_shortcuts));
  commands.push_back(make_command("is_portable", Mode::Sync, "",
                                  [](AppContext& app) { return services_of(app).is_portable(); }));
  commands.push_back(make_command(
      "is_laptop", Mode::Sync,
      doc_text({"Checks if the Mac is a laptop by detecting battery presence", "",
                "This uses pmset to check for battery information.",
                "Returns true if a battery is detected (laptop), false otherwise (desktop)"}),
      [](AppContext& app) { return services_of(app).has_internal_battery(); }));
  commands.push_back(make_command("perf_snapshot", Mode::Sync, "", [](AppContext& app) {
    // The manager may not be registered yet; perf_snapshot then receives a null pointer. The local
    // variable holds the manager while the snapshot is taken.
    auto manager = app.state.try_get<transcription::TranscriptionManager>();
    return perf::perf_snapshot(manager.get());
  }));
  // The first add that fails ends the loop and its error is returned. Commands added before it
  // stay in the list.
  for (auto& c : commands)
    if (Status s = list.add(std::move(c)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
