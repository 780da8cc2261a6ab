/*
 * Takes a record through write(): get the installed logger, decide for console, file and front end
 * separately, replace secrets, format one line and deliver it. install_logger publishes a finished
 * Logger under g_logger_mu, and a record works on its own shared_ptr copy, so removing the logger
 * does not pull it away from a write in progress. The level switches are atomics and the secret
 * list has its own lock; both are process-wide and outlast any one logger.
 */
#include "logging/logger.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "logging/file_sink.h"
#include "utils/mutex.h"

namespace velto::log {

std::atomic<uint8_t> file_log_level{4};
std::atomic<bool> webview_log_enabled{false};

namespace {

// Not changed after install_logger has published it, which is why config is read without a lock.
// console_mu guards just the console output; FileSink locks for itself.
struct Logger {
  LoggerConfig config;
  std::unique_ptr<FileSink> file;
  std::mutex console_mu;
};

std::shared_mutex g_logger_mu;
std::shared_ptr<Logger> g_logger;  // guarded by g_logger_mu

Mutex g_secrets_mu;
std::vector<std::string> g_secrets VELTO_GUARDED_BY(g_secrets_mu);

std::atomic<bool> g_debug_mode{false};

// The lock covers the pointer copy alone, so output and callbacks run without g_logger_mu held.
std::shared_ptr<Logger> current() {
  std::shared_lock lock(g_logger_mu);
  return g_logger;
}

uint8_t file_level() { return std::min<uint8_t>(file_log_level.load(std::memory_order_relaxed), 5); }

// Off is 0 and would pass any limit by number, so it is refused by name.
bool at_or_below(Level level, uint8_t limit) {
  return level != Level::Off && static_cast<uint8_t>(level) <= limit;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

// Clamped before the cast: an index of 7 gives -2 and becomes 0 instead of wrapping to 254.
uint8_t file_level_from_setting_index(int log_level_index) {
  return static_cast<uint8_t>(std::clamp(5 - log_level_index, 0, 5));
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

// Has to accept whatever write() would deliver, because the error() to trace() templates drop a
// record for good when this says false. Change the conditions in both places together.
bool enabled(Level level, std::string_view target) {
  auto logger = current();
  if (!logger) return false;
  if (logger->config.console.passes(level, target)) return true;
  return at_or_below(level, file_level()) && (logger->file || (webview_log_enabled.load(std::memory_order_relaxed) &&
                                                               logger->config.frontend));
}

void write(Level level, std::string_view target, std::string_view message) {
  auto logger = current();
  if (!logger) return;
  bool to_console = logger->config.console.passes(level, target);
  bool to_file = logger->file && at_or_below(level, file_level());
  bool to_frontend = logger->config.frontend && webview_log_enabled.load(std::memory_order_relaxed) &&
                     at_or_below(level, file_level());
  if (!to_console && !to_file && !to_frontend) return;

  // The sink stands in for the console: it gets the bare message, and to_console is cleared so the
  // formatted line is not printed as well.
  if (to_console && logger->config.console_sink) {
    logger->config.console_sink(level, target, scrub_secrets(message));
    to_console = false;
    if (!to_file && !to_frontend) return;
  }
  std::string line = format_line(logger->config.clock->system_now(), level, target, scrub_secrets(message));
  if (to_console) {
    // Keeps text, line end and flush of one record together when several threads log.
    std::lock_guard lock(logger->console_mu);
    std::FILE* out = logger->config.console_to_stderr ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
  // The line end goes in the same call, so another thread's line cannot land between the two.
  if (to_file) logger->file->write(line + "\n");
  if (to_frontend) logger->config.frontend(line, static_cast<int>(level));
}

Status install_logger(LoggerConfig config) {
  auto logger = std::make_shared<Logger>();
  // The file is opened before anything is published; on failure the previously installed logger
  // stays in use.
  if (config.file) {
    auto sink = FileSink::open(*config.file);
    if (!sink.ok()) return std::move(sink).take_error();
    logger->file = std::move(sink).value();
  }
  logger->config = std::move(config);
  std::unique_lock lock(g_logger_mu);
  g_logger = std::move(logger);
  return Status::success();
}

void uninstall_logger() {
  std::unique_lock lock(g_logger_mu);
  g_logger.reset();
}

void register_secret(std::string secret) {
  // find() matches an empty text at any position, so scrub_secrets would insert markers without
  // end.
  if (secret.empty()) return;
  MutexLock lock(g_secrets_mu);
  if (std::find(g_secrets.begin(), g_secrets.end(), secret) == g_secrets.end()) g_secrets.push_back(std::move(secret));
  // Longest first, so a key that contains another is replaced whole.
  std::sort(g_secrets.begin(), g_secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

void unregister_secret(const std::string& secret) {
  MutexLock lock(g_secrets_mu);
  g_secrets.erase(std::remove(g_secrets.begin(), g_secrets.end(), secret), g_secrets.end());
}

std::string scrub_secrets(std::string_view message) {
  std::string out(message);
  MutexLock lock(g_secrets_mu);
  for (const auto& s : g_secrets) {
    size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      out.replace(pos, s.size(), "[REDACTED]");
      // Steps over the 10 characters of "[REDACTED]"; a secret such as "ACT" would otherwise be
      // found again inside its own replacement, forever.
      pos += 10;
    }
  }
  return out;
}

std::string transcript(std::string_view text) {
  return g_debug_mode.load(std::memory_order_relaxed) ? std::string(text) : std::string("[REDACTED]");
}

void set_debug_mode(bool on) { g_debug_mode.store(on, std::memory_order_relaxed); }

}  // namespace velto::log
