#pragma once
// Another program on the clipboard, in a process of its own (clipboard_helper_main.cpp): one the
// user copied from, which ends once another program takes the clipboard, or a clipboard manager
// that takes a copy when asked to (SAVE_TARGETS).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velto::x11_testing {

class ClipboardHelper {
 public:
  // The user's program, holding these formats once it reports "owned"; null when it cannot start.
  static std::unique_ptr<ClipboardHelper> copy(const std::string& display,
                                               const std::vector<std::pair<std::string, std::string>>& formats);
  // A clipboard manager, running once it reports "ready".
  static std::unique_ptr<ClipboardHelper> manager(const std::string& display);
  ~ClipboardHelper();  // ends it if it still runs
  ClipboardHelper(const ClipboardHelper&) = delete;
  ClipboardHelper& operator=(const ClipboardHelper&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for a reported line equal to `line` (counting from the start); false at the timeout.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> lines();
  // Waits for it to end by itself; false at the timeout.
  bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  ClipboardHelper() = default;
  static std::unique_ptr<ClipboardHelper> start(std::vector<std::string> args);
  void read_loop();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_: its output ended
};

}  // namespace velto::x11_testing
