#pragma once
// Collects the log records issued while it lives (every level, every target), for tests that
// check what was logged. One at a time per process. A thread of the code under test may still be
// inside a write when the capture goes away, so the lines live as long as the logger holds them.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace velto::testing_support {

class LogCapture {
 public:
  LogCapture() {
    log::LoggerConfig config;
    config.console = log::ConsoleFilter::at_level(log::Level::Off);
    config.frontend = [lines = lines_](const std::string& line, int) {
      std::lock_guard lock(lines->mu);
      lines->lines.push_back(line);
    };
    saved_level_ = log::file_log_level.load();
    saved_webview_ = log::webview_log_enabled.load();
    log::file_log_level = 5;
    log::webview_log_enabled = true;
    (void)log::install_logger(std::move(config));
  }
  ~LogCapture() {
    log::uninstall_logger();
    log::file_log_level = saved_level_;
    log::webview_log_enabled = saved_webview_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->lines;
  }
  // The messages (the text after "] ") of every record.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      auto pos = l.find("] ");
      out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
    }
    return out;
  }
  bool contains(const std::string& needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(lines_->mu);
    lines_->lines.clear();
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  uint8_t saved_level_ = 4;
  bool saved_webview_ = false;
};

}  // namespace velto::testing_support
