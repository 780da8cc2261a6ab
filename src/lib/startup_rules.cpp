/*
 * Start-up decisions computed from the arguments alone, with no shared state, so the functions can
 * be called in any order. The accessory rule also drives main window visibility, which is its
 * exact opposite.
 */
#include "lib/startup_rules.h"

#include <algorithm>

namespace velto::startup {

std::vector<std::string> plugin_order(bool headless) {
  std::vector<std::string> order = {"dialog", "log", "panels", "single-instance", "fs", "process", "updater",
                                    "os", "clipboard-manager", "macos-permissions", "opener", "store",
                                    "global-shortcut", "autostart"};
  // The name must stay in the list above, because erasing at end() is undefined.
  if (headless) order.erase(std::find(order.begin(), order.end(), "single-instance"));
  return order;
}

bool starts_as_accessory(const cli::CliArgs& args, const settings::AppSettings& s) {
  // Without a tray icon a hidden start is ignored: start_hidden with --no-tray gives false, so the
  // main window shows.
  return (s.start_hidden || args.start_hidden) && s.show_tray_icon && !args.no_tray;
}

bool shows_main_window(const cli::CliArgs& args, const settings::AppSettings& s) {
  return !starts_as_accessory(args, s);
}

std::optional<Size> fit_main_window(const std::optional<shell::MonitorInfo>& monitor) {
  if (!monitor || monitor->scale <= 0) return std::nullopt;
  // A 2560x1440 monitor at scale 2 is 1280x720 logical, giving 1088x612; 1920x1080 at scale 1
  // gives 1632x918, clamped to 1200x820.
  const double w = monitor->width_px / monitor->scale * 0.85;
  const double h = monitor->height_px / monitor->scale * 0.85;
  return Size{std::clamp(w, 680.0, 1200.0), std::clamp(h, 570.0, 820.0)};
}

shell::WindowSpec main_window_spec(const std::optional<std::filesystem::path>& portable_data_dir) {
  shell::WindowSpec w;
  w.label = "main";
  w.page = "/";
  w.title = "Velto";
  w.width = 680;
  w.height = 570;
  // Same values as the lower clamp bounds in fit_main_window, so a fitted size never falls below
  // the window's minimum.
  w.min_width = 680;
  w.min_height = 570;
  w.resizable = true;
  w.maximizable = true;
  w.visible = false;
  w.page_tooltips = true;
  if (portable_data_dir) w.data_directory = (*portable_data_dir / "webview").string();
  return w;
}

LogSwitches log_switches(const settings::AppSettings& s, bool debug_flag) {
  const auto level = debug_flag ? settings::LogLevel::Trace : s.log_level;
  // The subtraction reverses the enum's order and relies on Trace being 0 to yield 5.
  return LogSwitches{static_cast<uint8_t>(5 - static_cast<uint8_t>(level)), debug_flag || s.debug_mode};
}

SecondLaunchAction second_launch_action(const std::vector<std::string>& args) {
  auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  // Flag priority decides, not argument position: "--cancel --toggle-transcription" toggles
  // transcription.
  if (has("--toggle-transcription")) return SecondLaunchAction::ToggleTranscription;
  if (has("--toggle-post-process")) return SecondLaunchAction::TogglePostProcess;
  if (has("--cancel")) return SecondLaunchAction::Cancel;
  return SecondLaunchAction::ShowMain;
}

bool is_stream_event(std::string_view event) {
  static constexpr std::string_view kStreams[] = {"mic-level",         "notetaker-mic-level", "notetaker-status",
                                                  "model-download-progress", "stream-text-event", "widget-hover",
                                                  "notetaker-live-segment"};
  return std::find(std::begin(kStreams), std::end(kStreams), event) != std::end(kStreams);
}

}  // namespace velto::startup
