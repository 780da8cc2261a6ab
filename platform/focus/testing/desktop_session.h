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

namespace velto::focus_testing {

class PrivateSessionBus {
 public:
  // Starts `dbus-daemon --session` for the X display `display`, with a runtime folder of its
  // own. Null when it cannot start; `reason` says why.
  static std::unique_ptr<PrivateSessionBus> start(const std::string& display, std::string* reason);
  // Ends the daemon and every service it started (they share its process group).
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // The variables a client of this session needs (the bus, the runtime folder, the display,
  // settings kept in memory, the accessibility bridge allowed).
  std::map<std::string, std::optional<std::string>> client_environment() const;

 private:
  PrivateSessionBus() = default;
  pid_t pid_ = -1;
  std::string address_;
  std::string display_;
  std::filesystem::path runtime_dir_;
};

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
