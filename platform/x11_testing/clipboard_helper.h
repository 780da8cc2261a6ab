#pragma once
// Another program on the clipboard, in a process of its own (clipboard_helper_main.cpp): one the
// user copied from, which ends once another program takes the clipboard, or a clipboard manager
// that takes a copy when asked to (SAVE_TARGETS).

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/reporting_child.h"

namespace velto::x11_testing {

class ClipboardHelper {
 public:
  // The user's program, holding these formats once it reports "owned"; null when it cannot start.
  static std::unique_ptr<ClipboardHelper> copy(const std::string& display,
                                               const std::vector<std::pair<std::string, std::string>>& formats);
  // A clipboard manager, running once it reports "ready".
  static std::unique_ptr<ClipboardHelper> manager(const std::string& display);

  pid_t pid() const { return child_->pid(); }
  // Waits for a reported line equal to `line` (counting from the start); false at the timeout.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return child_->wait_for(line, timeout);
  }
  std::vector<std::string> lines() { return child_->lines(); }
  // Waits for it to end by itself; false at the timeout.
  bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(20)) { return child_->ended(timeout); }

 private:
  explicit ClipboardHelper(std::unique_ptr<testing_support::ReportingChild> child) : child_(std::move(child)) {}
  static std::unique_ptr<ClipboardHelper> start(std::vector<std::string> args, const std::string& ready);
  std::unique_ptr<testing_support::ReportingChild> child_;  // ended with it
};

}  // namespace velto::x11_testing
