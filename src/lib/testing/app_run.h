#pragma once
// One run of the built executable on a test's data folder, started hidden, with its own part of
// the log.

#include <regex>

#include "lib/testing/desktop_dictation_support.h"
#include "platform/x11_testing/desktop_probe.h"

namespace velto::desktop_testing {

// The process id that the first line of `log()` matching `pattern` names (its one group), once
// the log holds one (a minute at most).
inline std::optional<pid_t> pid_in_log(const std::function<std::string()>& log, const char* pattern) {
  std::optional<pid_t> pid;
  eventually(
      [&] {
        std::smatch m;
        const std::string text = log();
        if (std::regex_search(text, m, std::regex(pattern))) pid = std::stoi(m[1]);
        return pid.has_value();
      },
      60s);
  return pid;
}

// The log line that names a run's clipboard keeper.
inline constexpr const char* kClipboardKeeperStarted = R"(Clipboard keeper started \(pid (\d+)\))";

// Whether a process that is not this one's child has ended: gone, or a zombie nobody reaped yet.
inline bool process_ended(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Kills a run's clipboard keeper that holds the clipboard on `display`, as the end of a session
// would, and waits until the X server has seen it go: a program that asked for the clipboard
// before then would wait for an answer that never comes.
inline bool kill_clipboard_keeper(pid_t pid, const std::string& display) {
  kill(pid, SIGKILL);
  return eventually([&] { return process_ended(pid) && x11_testing::clipboard_owner(display) == 0; }, 30s);
}

// One run of the executable on the test's data folder; each run's log lines are told apart from
// the earlier runs' by counting from where the log stood when it started.
class AppRun {
 public:
  AppRun(const fs::path& root, const fs::path& data, const std::string& display, const std::string& bus)
      : velto_(data, root / "console.txt"), data_(data) {
    std::error_code ec;
    from_ = fs::file_size(data / "logs" / "velto.log", ec);
    if (ec) from_ = 0;
    start_hidden_desktop(velto_, root, display, bus);
  }
  std::string log() const {
    const std::string all = velto_.log();
    return from_ < all.size() ? all.substr(from_) : std::string();
  }
  bool logged(const std::string& line, std::chrono::milliseconds timeout = 60s) const {
    return eventually([&] { return log().find(line) != std::string::npos; }, timeout, std::chrono::milliseconds(20));
  }
  VeltoChild& child() { return velto_; }
  // Starts a dictation by its signal and waits until the microphone records for it.
  bool start_dictation() {
    if (!logged("Signal handlers registered")) return false;
    velto_.signal(SIGUSR2);
    return logged("Microphone is receiving samples");
  }
  // The engine worker's process, once it has loaded the model.
  std::optional<pid_t> worker() const { return logged_pid(R"(Worker \(pid (\d+)\) spawned and loaded the model)"); }
  // The clipboard keeper it started, once it has.
  std::optional<pid_t> clipboard_keeper() const { return logged_pid(kClipboardKeeperStarted); }
  // The process id the first line of this run's log matching `pattern` names (its one group).
  std::optional<pid_t> logged_pid(const char* pattern) const {
    return pid_in_log([this] { return log(); }, pattern);
  }
  // Kills it as a crash would: nothing of it runs on.
  void crash() {
    velto_.signal(SIGKILL);
    (void)velto_.wait_for_exit(30s);
  }

 private:
  VeltoChild velto_;
  fs::path data_;
  size_t from_ = 0;
};

}  // namespace velto::desktop_testing
