/*
 * Runs the panel program as a child process and follows it through a pipe on the child's standard
 * output. The constructor starts it, shown() reads the pipe until the expected line arrives, and
 * the destructor ends and reaps it.
 */
#include "platform/shell/testing/tray_panel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support/process.h"

namespace velto::shell::testing {

PanelMenu::PanelMenu(const std::string& display, const std::string& bus, const std::string& service,
                     const std::string& path) {
  const auto program = testing_support::velto_executable().parent_path().parent_path() / "tests" / "velto-tray-panel";
  testing_support::ChildEnvironment env(
      {{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", bus}, {"NO_AT_BRIDGE", "1"}});
  std::vector<std::string> args = {program.string(), service, path};
  std::vector<char*> argv;
  // These pointers reach into args, which must stay unchanged until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The copy made by dup2 lacks the close-on-exec flag, so it alone survives the exec.
    dup2(out[1], 1);
    execve(argv[0], argv.data(), env.envp());
    _exit(127);
  }
  // While the parent held this write end, read could not report end of file after the child exits.
  close(out[1]);
  out_ = out[0];
}

PanelMenu::~PanelMenu() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool PanelMenu::shown(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string got;
  while (out_ >= 0 && got.find("shown\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, size_t(n));
  }
  return out_ >= 0;
}

}  // namespace velto::shell::testing
