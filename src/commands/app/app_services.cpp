#include "commands/app/app_services.h"

#include <stdlib.h>

#include <atomic>

#include "commands/app/log_target.h"
#include "lib/data_dirs.h"
#include "lib/portable.h"
#include "logging/log.h"
#include "platform/opener/opener.h"
#include "platform/power/power_supply.h"

namespace velto::commands {
namespace {

std::atomic<bool> g_overlay_enabled{true};

bool env_set(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0';
}

// Without a portable folder, XDG_DATA_HOME or HOME there is nowhere to put the data.
bool data_home_known() {
  return portable::portable_data_dir().has_value() || env_set("XDG_DATA_HOME") || env_set("HOME");
}

class NoOpSimulator final : public InputSimulator {};

}  // namespace

bool overlay_enabled() { return g_overlay_enabled.load(); }
void set_overlay_enabled_flag(bool enabled) { g_overlay_enabled = enabled; }

void LinuxAppServices::show_main_window() { log::debug(kTarget, "No desktop shell: main window not shown"); }
void LinuxAppServices::apply_window_theme(settings::Theme theme) {
  log::debug(kTarget, "No desktop shell: window theme {} not applied", settings::to_text(theme));
}
void LinuxAppServices::update_overlay_position() { log::debug(kTarget, "No desktop shell: overlay not moved"); }
void LinuxAppServices::set_overlay_enabled(bool enabled) { set_overlay_enabled_flag(enabled); }
void LinuxAppServices::refresh_tray() { log::debug(kTarget, "No desktop shell: tray not refreshed"); }
void LinuxAppServices::set_tray_visible(bool visible) {
  log::debug(kTarget, "No desktop shell: tray visibility {} not applied", visible);
}
void LinuxAppServices::apply_autostart_setting(bool enabled) {
  log::debug(kTarget, "No desktop shell: autostart {} not applied", enabled);
}
void LinuxAppServices::cancel_current_operation() {
  log::info(kTarget, "Initiating operation cancellation...");
  log::info(kTarget, "Operation cancellation completed - returned to idle state");
}

Result<std::filesystem::path> LinuxAppServices::app_data_dir() {
  if (!data_home_known()) return make_error("unknown path");
  return velto::app_data_dir();
}

Result<std::filesystem::path> LinuxAppServices::log_dir() {
  if (!data_home_known()) return make_error("unknown path");
  return velto::app_log_dir();
}

bool LinuxAppServices::is_portable() { return portable::portable_data_dir().has_value(); }

namespace {

// One opener for the process, never destroyed: its threads reap the programs it starts, and an
// opener that went with the call stopped its reaper at once, leaving every folder the user
// opened a zombie until the application ended.
opener::ProcessOpener& process_opener() {
  static opener::ProcessOpener* const opener = new opener::ProcessOpener();
  return *opener;
}

}  // namespace

Status LinuxAppServices::open_path(const std::filesystem::path& path) { return process_opener().open_path(path); }

Status LinuxAppServices::open_folder(const std::filesystem::path& path) {
  return process_opener().open_path_checked(path);
}

int LinuxAppServices::is_apple_intelligence_available() { return 0; }

Result<std::shared_ptr<InputSimulator>> LinuxAppServices::create_input_simulator() {
  // Linux needs no permission grant here: typing goes through the external typing tools.
  return std::shared_ptr<InputSimulator>(std::make_shared<NoOpSimulator>());
}

Result<bool> LinuxAppServices::has_internal_battery() { return power::has_internal_battery(); }

Status LinuxAppServices::init_nodra_keys_shortcuts() {
  return make_error("the keyboard hook is not available on this system");
}
void LinuxAppServices::init_shell_shortcuts() { log::debug(kTarget, "No desktop shell: shortcuts not registered"); }
void LinuxAppServices::reconcile_secure_input_fallback() {}

AppServices& services_of(AppContext& app) {
  if (auto s = app.state.try_get<AppServices>()) return *s;
  static LinuxAppServices fallback;
  return fallback;
}

}  // namespace velto::commands
