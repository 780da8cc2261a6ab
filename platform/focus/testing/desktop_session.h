#pragma once
// Test fixtures for a desktop session of our own: a private D-Bus session bus (through which the
// accessibility bus is started on demand, as on a real desktop), and a small GTK application
// that holds the keyboard focus in an entry or on a button and reports what reaches it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/reporting_child.h"
#include "support/session_bus.h"

namespace velto::focus_testing {

// A private session bus for the X display `display`, through which the accessibility bus is
// started on demand. Null when it cannot start; `reason` says why.
std::unique_ptr<testing_support::PrivateSessionBus> start_session_bus(const std::string& display, std::string* reason);

// The GTK focus target, running until destroyed.
class FocusTarget {
 public:
  // `focus` is "entry" or "button". Null when the program cannot start.
  static std::unique_ptr<FocusTarget> start(const std::map<std::string, std::optional<std::string>>& env,
                                            const std::string& focus);
  ~FocusTarget();  // asks it to quit, then ends it
  FocusTarget(const FocusTarget&) = delete;
  FocusTarget& operator=(const FocusTarget&) = delete;

  pid_t pid() const { return child_->pid(); }
  void send(const std::string& command) { child_->send(command); }
  // Waits for a reported line equal to `line` (counting from the start); false at the timeout.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout) { return child_->wait_for(line, timeout); }
  std::vector<std::string> lines() { return child_->lines(); }

 private:
  explicit FocusTarget(std::unique_ptr<testing_support::ReportingChild> child) : child_(std::move(child)) {}
  std::unique_ptr<testing_support::ReportingChild> child_;
};

}  // namespace velto::focus_testing
