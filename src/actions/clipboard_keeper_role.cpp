// The clipboard keeper's role: its log goes to the desktop run's log file, its clipboard is the
// X display's.
#include "clipboard/clipboard_keeper.h"
#include "lib/roles.h"
#include "logging/logger.h"
#include "platform/clipboard/clipboard_service.h"

namespace velto {

int32_t run_clipboard_keeper(const std::string& data_dir) {
  log::LoggerConfig config;
  config.console = log::ConsoleFilter::at_level(log::Level::Off);
  config.file = std::filesystem::path(data_dir) / "logs" / "velto.log";
  (void)log::install_logger(std::move(config));
  return clipboard::run_clipboard_keeper_process(data_dir, [] { return platform::clipboard::open_x11_clipboard(""); });
}

}  // namespace velto
