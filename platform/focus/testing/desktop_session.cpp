#include "platform/focus/testing/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/process.h"

namespace velto::focus_testing {
namespace {

// Waits for one line on `fd`, up to the deadline.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    text.append(buf, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::unique_ptr<PrivateSessionBus> PrivateSessionBus::start(const std::string& display, std::string* reason) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<PrivateSessionBus> {
    if (reason) *reason = why;
    return nullptr;
  };
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) return fail("dbus-daemon is not installed");
  if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) return fail("the accessibility bus launcher is not installed");
  std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus());
  char dir_template[] = "/tmp/velto-session-XXXXXX";
  if (!mkdtemp(dir_template)) return fail("cannot create a runtime folder");
  bus->runtime_dir_ = dir_template;
  bus->display_ = display;

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return fail("cannot create a pipe");
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  testing_support::ChildEnvironment env({{"DISPLAY", display},
                                         {"XDG_RUNTIME_DIR", bus->runtime_dir_.string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                         {"AT_SPI_BUS_ADDRESS", std::nullopt},
                                         {"GSETTINGS_BACKEND", "memory"}});
  const std::string listen = "--address=unix:dir=" + bus->runtime_dir_.string();
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3", listen.c_str(),
                        nullptr};
  pid_t pid = fork();
  if (pid < 0) return fail("cannot fork");
  if (pid == 0) {
    // Its own process group, so the services it starts end with it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (ready[1] == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(ready[1], 3);
    }
    execve("/usr/bin/dbus-daemon", const_cast<char* const*>(argv), env.envp());
    _exit(127);
  }
  setpgid(pid, pid);
  bus->pid_ = pid;
  close(ready[1]);
  auto address = read_line(ready[0], std::chrono::steady_clock::now() + std::chrono::seconds(20));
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
  std::error_code ec;
  std::filesystem::remove_all(runtime_dir_, ec);
}

std::map<std::string, std::optional<std::string>> PrivateSessionBus::client_environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"XDG_RUNTIME_DIR", runtime_dir_.string()},
          {"DISPLAY", display_},
          {"GSETTINGS_BACKEND", "memory"},
          {"AT_SPI_BUS_ADDRESS", std::nullopt},
          {"NO_AT_BRIDGE", std::nullopt},
          {"GTK_A11Y", std::nullopt},
          {"GTK_MODULES", std::nullopt}};
}

std::unique_ptr<FocusTarget> FocusTarget::start(const std::map<std::string, std::optional<std::string>>& env_changes,
                                                const std::string& focus) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return nullptr;
  }
  testing_support::ChildEnvironment env(env_changes);
  const std::string program = VELTO_FOCUS_TARGET_PATH;
  const char* argv[] = {program.c_str(), focus.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execve(argv[0], const_cast<char* const*>(argv), env.envp());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::unique_ptr<FocusTarget> t(new FocusTarget());
  t->pid_ = pid;
  t->in_fd_ = in[1];
  t->out_fd_ = out[0];
  t->reader_ = std::thread([p = t.get()] { p->read_loop(); });
  return t;
}

void FocusTarget::read_loop() {
  std::string pending;
  char buf[512];
  while (true) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, nl));
      }
      cv_.notify_all();
      pending.erase(0, nl + 1);
    }
  }
}

void FocusTarget::send(const std::string& command) {
  const std::string line = command + "\n";
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in_fd_, line.data(), line.size());
}

bool FocusTarget::wait_for(const std::string& line, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  });
}

std::vector<std::string> FocusTarget::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

FocusTarget::~FocusTarget() {
  send("quit");
  close(in_fd_);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) usleep(10'000);
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  reader_.join();
  close(out_fd_);
}

}  // namespace velto::focus_testing
