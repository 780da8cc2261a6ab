// The roles the desktop run starts for itself, the mute guard and the clipboard keeper: their log
// goes to the run's log file, their sound server and clipboard are the desktop's.
#include "clipboard/clipboard_keeper.h"
#include "lib/roles.h"
#include "logging/logger.h"
#include "managers/audio/mute_guard.h"
#include "platform/audio/pulse_host.h"
#include "platform/clipboard/clipboard_service.h"

namespace velto {
namespace {

void log_to_the_runs_file(const std::string& data_dir) {
  log::LoggerConfig config;
  config.console = log::ConsoleFilter::at_level(log::Level::Off);
  config.file = std::filesystem::path(data_dir) / "logs" / "velto.log";
  (void)log::install_logger(std::move(config));
}

}  // namespace

int32_t run_mute_guard(const std::string& data_dir) {
  log_to_the_runs_file(data_dir);
  return audio::run_mute_guard_process(data_dir, [] { return platform::audio::connect_pulse_host("Velto"); });
}

int32_t run_clipboard_keeper(const std::string& data_dir) {
  log_to_the_runs_file(data_dir);
  return clipboard::run_clipboard_keeper_process(data_dir, [] { return platform::clipboard::open_x11_clipboard(""); });
}

}  // namespace velto
