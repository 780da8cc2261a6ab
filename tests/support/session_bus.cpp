/*
 * Launches dbus-daemon in a temporary runtime folder and its own process group, then blocks until
 * it has printed its address on a pipe. The bus object takes over the folder and the pid as soon
 * as each exists, so a later failure in start cleans up through the destructor. Clients reach the
 * bus with the variables from client_environment.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/process.h"

namespace velto::testing_support {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

// The first line on `fd`; none when the writer closes it first (the daemon ended). Blocks
// without a deadline: the daemon either prints its address or exits.
std::optional<std::string> read_line(int fd) {
  // Collects partial reads until a line feed shows up; bytes after it are dropped.
  std::string text;
  while (text.find('\n') == std::string::npos) {
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no end of output, so it is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    text.append(buf, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

bool dbus_daemon_installed() { return access(kDaemon, X_OK) == 0; }

std::unique_ptr<PrivateSessionBus> PrivateSessionBus::start(const std::optional<std::string>& display,
                                                            std::string* reason) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<PrivateSessionBus> {
    if (reason) *reason = why;
    return nullptr;
  };
  if (!dbus_daemon_installed()) return fail("dbus-daemon is not installed");
  // Owned from here on: returning through fail destroys it and removes whatever was set up.
  std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus());
  char dir_template[] = "/tmp/velto-session-XXXXXX";
  if (!mkdtemp(dir_template)) return fail("cannot create a runtime folder");
  bus->runtime_dir_ = dir_template;
  bus->display_ = display;

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return fail("cannot create a pipe");
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  ChildEnvironment env({{"DISPLAY", display},
                        {"XDG_RUNTIME_DIR", bus->runtime_dir_.string()},
                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                        {"AT_SPI_BUS_ADDRESS", std::nullopt},
                        {"GSETTINGS_BACKEND", "memory"}});
  const std::string listen = "--address=unix:dir=" + bus->runtime_dir_.string();
  // The 3 matches the descriptor that child_quiet_with_fd3 puts the pipe's write end on.
  const char* argv[] = {"dbus-daemon",       "--session",    "--nofork", "--nopidfile",
                        "--print-address=3", listen.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return fail("cannot fork");
  }
  if (pid == 0) {
    // Its own process group, so the services it starts end with it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    testing_support::child_quiet_with_fd3(ready[1]);
    execve(kDaemon, const_cast<char* const*>(argv), env.envp());
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists whichever process runs first; the
  // destructor's kill of -pid_ relies on it.
  setpgid(pid, pid);
  // Stored before the address is read, so a daemon that gives none is still ended and reaped.
  bus->pid_ = pid;
  // Without this close, read_line would wait forever on a daemon that exited, as the parent itself
  // would hold the pipe open.
  close(ready[1]);
  auto address = read_line(ready[0]);
  close(ready[0]);
  if (!address || address->empty()) return fail("the session bus did not start");
  bus->address_ = *address;
  return bus;
}

PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Services that outlived the daemon's TERM go now.
    kill(-pid_, SIGKILL);
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(runtime_dir_, ec);
}

std::map<std::string, std::optional<std::string>> PrivateSessionBus::client_environment() const {
  // An empty optional means the variable is removed, so without a display the client does not
  // inherit the test's own DISPLAY.
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"XDG_RUNTIME_DIR", runtime_dir_.string()},
          {"DISPLAY", display_},
          {"GSETTINGS_BACKEND", "memory"},
          {"AT_SPI_BUS_ADDRESS", std::nullopt},
          {"NO_AT_BRIDGE", std::nullopt},
          {"GTK_A11Y", std::nullopt},
          {"GTK_MODULES", std::nullopt}};
}

}  // namespace velto::testing_support
