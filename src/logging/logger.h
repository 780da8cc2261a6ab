#pragma once
// Installing the application's logger: console, size-limited file and front-end targets.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logging/console_filter.h"
#include "logging/log.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace velto::log {

// Process-wide switches, read on every record without locks.
// file_log_level: off 0 .. trace 5, initially debug (4); above 5 counts as 5.
extern std::atomic<uint8_t> file_log_level;
// webview_log_enabled: whether records also go to the front end.
extern std::atomic<bool> webview_log_enabled;

// 5 minus the LogLevel setting's index (trace 0 .. error 4): trace gives 5, error gives 1.
uint8_t file_level_from_setting_index(int log_level_index);

struct LoggerConfig {
  ConsoleFilter console = ConsoleFilter::at_level(Level::Info);
  bool console_to_stderr = false;             // headless runs keep standard output for results
  std::optional<std::filesystem::path> file;  // the "velto.log" path; none: no file target
  // Receives records bound for the front end (formatted line and numeric level).
  std::function<void(const std::string& line, int level)> frontend;
  // When set, records that pass the console filter go here instead of the console, unformatted
  // (secrets already scrubbed): the engine worker writes its own line format.
  std::function<void(Level level, std::string_view target, std::string_view message)> console_sink;
  // The lines' date and time come from this clock's system time (tests pin it); it must outlive
  // the installed logger.
  Clock* clock = &real_clock();
};

// Installs the process logger. Fails when the log file cannot be created or opened.
Status install_logger(LoggerConfig config);
// Removes the logger (tests); later records reach no target.
void uninstall_logger();

// "[2026-01-31][09:05:07][nodra_app_lib::tray][INFO] message", times in UTC, no line end.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

}  // namespace velto::log
