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
#include "utils/result.h"

namespace velto::log {

// Process-wide switches, read on every record without locks.
// FILE_LOG_LEVEL: off 0 .. trace 5, initially debug (4); above 5 counts as 5.
extern std::atomic<uint8_t> FILE_LOG_LEVEL;
// WEBVIEW_LOG_ENABLED: whether records also go to the front end.
extern std::atomic<bool> WEBVIEW_LOG_ENABLED;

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
  // Clock for the line's date and time; tests pin it.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Installs the process logger. Fails when the log file cannot be created or opened.
Status install_logger(LoggerConfig config);
// Removes the logger (tests); later records reach no target.
void uninstall_logger();

// "[2026-01-31][09:05:07][nodra_app_lib::tray][INFO] message", times in UTC, no line end.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

}  // namespace velto::log
