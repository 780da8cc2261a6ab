// The mute guard's role: its log goes to the desktop run's log file, its sound server is the
// desktop's.
#include "lib/roles.h"
#include "logging/logger.h"
#include "managers/audio/mute_guard.h"
#include "platform/audio/pulse_host.h"

namespace velto {

int32_t run_mute_guard(const std::string& data_dir) {
  log::LoggerConfig config;
  config.console = log::ConsoleFilter::at_level(log::Level::Off);
  config.file = std::filesystem::path(data_dir) / "logs" / "velto.log";
  (void)log::install_logger(std::move(config));
  return audio::run_mute_guard_process(data_dir, [] { return platform::audio::connect_pulse_host("Velto"); });
}

}  // namespace velto
