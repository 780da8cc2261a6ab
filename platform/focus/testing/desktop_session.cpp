#include "platform/focus/testing/desktop_session.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstring>

#include "support/process.h"

namespace velto::focus_testing {

std::unique_ptr<testing_support::PrivateSessionBus> start_session_bus(const std::string& display, std::string* reason) {
  if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) {
    if (reason) *reason = "the accessibility bus launcher is not installed";
    return nullptr;
  }
  // The accessibility bus launcher leaves its bus's address on the display's root window, where
  // programs look before they ask the session: left from an earlier session on this display, it
  // sends the new session's programs to a bus that is gone.
  if (Display* dpy = XOpenDisplay(display.c_str())) {
    XDeleteProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "AT_SPI_BUS", False));
    XCloseDisplay(dpy);
  }
  return testing_support::PrivateSessionBus::start(display, reason);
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
