#pragma once
// Runs a real child process over pipes and collects what it printed.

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

// argv[0] is the program path. A child still running at the time-out is killed.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The built application executable.
std::filesystem::path velto_executable();

}  // namespace velto::testing_support
