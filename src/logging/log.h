#pragma once
// The one logging facade of the application. Every record carries a target, the module path of
// the code that issued it ("nodra_app_lib::tray"). Records issued before a logger is installed
// reach no target. Safe to call from any thread.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::log {

// Ordered as the file filter's scale: a record passes a filter when its level is at or below it.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// Hands one record to the installed logger, if any.
void write(Level level, std::string_view target, std::string_view message);

// True when some target may take a record of this level and target; lets callers skip
// formatting work.
bool enabled(Level level, std::string_view target);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

// API keys never reach a log: a registered secret is replaced by "[REDACTED]" in every record.
// Registering an empty text does nothing. The credential store registers every key it holds.
void register_secret(std::string secret);
void unregister_secret(const std::string& secret);
// The message with every registered secret replaced.
std::string scrub_secrets(std::string_view message);

// Transcript text in a log line: the text itself in debug mode, "[REDACTED]" otherwise.
std::string transcript(std::string_view text);
void set_debug_mode(bool on);

}  // namespace velto::log
