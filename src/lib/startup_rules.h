#pragma once
// The start-up decisions, as plain functions of the command line and the settings: which
// plugins are registered and in what order, whether the application starts as an Accessory,
// whether the setup step shows the main window, how the main window fits the screen, the file
// log level, the overlay panel's size, and what a second launch asks of the running instance.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli.h"
#include "platform/shell/shell.h"
#include "settings/app_settings.h"

namespace velto::startup {

// The shell's plugins in registration order; "single-instance" only when not headless.
std::vector<std::string> plugin_order(bool headless);

// (`start_hidden` or --start-hidden) and `show_tray_icon` and not --no-tray.
bool starts_as_accessory(const cli::CliArgs& args, const settings::AppSettings& s);
// The setup step shows "main" unless the application starts hidden with a tray to reach it by.
bool shows_main_window(const cli::CliArgs& args, const settings::AppSettings& s);

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};
// The main window's inner size on this monitor (logical pixels): 0.85 of the monitor's logical
// size, width within 680..1200 and height within 570..820. Nothing without a monitor.
std::optional<Size> fit_main_window(const std::optional<shell::MonitorInfo>& monitor);

// The main window as the setup step builds it; its web storage goes to "webview" inside the
// portable data folder in portable mode.
shell::WindowSpec main_window_spec(const std::optional<std::filesystem::path>& portable_data_dir);

// The file log level (off 0 .. trace 5) and the front-end log switch for this run: --debug means
// trace and debug mode, without changing the stored settings.
struct LogSwitches {
  uint8_t file_level;
  bool webview;
};
LogSwitches log_switches(const settings::AppSettings& s, bool debug_flag);

enum class SecondLaunchAction { ToggleTranscription, TogglePostProcess, Cancel, ShowMain };
// The first rule that matches any whole argument: --toggle-transcription, then
// --toggle-post-process, then --cancel; otherwise the main window comes forward.
SecondLaunchAction second_launch_action(const std::vector<std::string>& args);

// Events sent many times a second while something runs (levels, download progress, live text,
// status ticks): too frequent to log one line each.
bool is_stream_event(std::string_view event);

}  // namespace velto::startup
