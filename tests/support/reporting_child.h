#pragma once
// A helper program of a test, running beside it as a child: it reads commands on its standard
// input and reports, a line at a time, on its standard output; its errors go nowhere. It dies
// with the test process.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing_support {

class ReportingChild {
 public:
  // argv[0] is the program path; `env` changes the test's environment for it. Null when it cannot
  // start.
  static std::unique_ptr<ReportingChild> start(std::vector<std::string> argv,
                                               const std::map<std::string, std::optional<std::string>>& env = {});
  // Closes its standard input, then gives it `grace` to end before it is killed.
  ~ReportingChild();
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& line);
  // Waits for a reported line equal to `line` (counting from the start); false at the timeout.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout);
  std::vector<std::string> lines();
  // Waits for it to end by itself (its output ends with it); false at the timeout.
  bool ended(std::chrono::milliseconds timeout);
  // How long the destructor waits for it to end by itself.
  std::chrono::milliseconds grace{0};

 private:
  ReportingChild() = default;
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

}  // namespace velto::testing_support
