/*
 * Hooks a log sink for the lifetime of a LogCapture: the constructor installs it, each record is
 * copied into a list under a mutex, and the destructor uninstalls it. The search and dump helpers
 * work on a snapshot taken through records(), so they hold no lock while they scan.
 */
#pragma once
// Installs a process logger that keeps every record, for tests that check what was logged.

#include <mutex>
#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/logger.h"

namespace velto::engine_supervisor::testing {

struct LoggedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    log::LoggerConfig config;
    config.console = log::ConsoleFilter::at_level(log::Level::Trace);
    // The sink holds a pointer to this object, so the object must stay in place while installed;
    // the mutex member already rules out copying and moving.
    config.console_sink = [this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mu_);
      records_.push_back({level, std::string(target), std::string(message)});
    };
    (void)log::install_logger(std::move(config));
  }
  ~LogCapture() { log::uninstall_logger(); }

  std::vector<LoggedRecord> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Records whose message contains the text.
  std::vector<LoggedRecord> find(const std::string& text) {
    std::vector<LoggedRecord> out;
    for (auto& r : records()) {
      if (r.message.find(text) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  bool has(const std::string& text) { return !find(text).empty(); }
  std::string dump() {
    std::string out;
    for (auto& r : records()) out += std::string(log::level_name(r.level)) + " " + r.target + ": " + r.message + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<LoggedRecord> records_;
};

}  // namespace velto::engine_supervisor::testing
