#pragma once
// Runs a real child process over pipes and collects what it printed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::testing_support {

struct ProcessResult {
  int exit_code = -1;    // valid when the child exited
  int term_signal = 0;   // non-zero when a signal ended it
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string stdin_text;
  // Variables to set (value) or remove (nullopt) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout{30'000};
};

// An environment block for execve, built before fork (only async-signal-safe calls may follow
// it in a threaded process): the test's own environment with `changes` applied, a value setting
// a variable and nullopt removing it.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes);
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> envp_;
};

// In a child just forked, before it execs: standard input, output and error on /dev/null, and
// `ready_fd` as its descriptor 3 (where a server reports that it is ready). Only
// async-signal-safe calls.
void child_quiet_with_fd3(int ready_fd);

// argv[0] is the program path. A child still running at the time-out is killed.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Ends the process group that `leader` (a child of this process) leads: TERM to the group, then
// waits for the leader and for every member, reaping the orphans it left; a group still there
// after the patience gets KILL. Lets a test remove a home that the group's processes write into.
void end_process_group(pid_t leader);

// The built application executable.
std::filesystem::path velto_executable();

}  // namespace velto::testing_support
