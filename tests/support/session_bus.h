#pragma once
// A private D-Bus session bus for tests: `dbus-daemon --session` with a runtime folder of its
// own, ready when it returns (the daemon prints its address only once it accepts connections).

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velto::testing_support {

class PrivateSessionBus {
 public:
  // For the X display `display` when one is given (services it starts get it). Null when it
  // cannot start; `reason` says why.
  static std::unique_ptr<PrivateSessionBus> start(const std::optional<std::string>& display, std::string* reason);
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
  std::optional<std::string> display_;
  std::filesystem::path runtime_dir_;
};

// True when dbus-daemon is installed here (tests without it skip; with it, a bus that does not
// start is a failure).
bool dbus_daemon_installed();

}  // namespace velto::testing_support
