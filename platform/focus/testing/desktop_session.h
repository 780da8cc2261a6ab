#pragma once
// Test fixtures for a desktop session of our own: a private D-Bus session bus (through which the
// accessibility bus is started on demand, as on a real desktop), and a small GTK application
// that holds the keyboard focus in an entry or on a button and reports what reaches it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

  pid_t pid() const { return pid_; }
  void send(const std::string& command);
  // Waits for a reported line equal to `line` (counting from the start); false at the timeout.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout);
  std::vector<std::string> lines();

 private:
  FocusTarget() = default;
  void read_loop();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace velto::focus_testing
