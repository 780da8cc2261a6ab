// The main of test binaries whose tests each need a process of their own: GTK opens the display
// once per process and keeps it, while every suite here runs an X server of its own, so a second
// suite's windows would go to the first suite's server, long gone. CTest runs one test per
// process anyway; run whole, the binary does the same: it runs each test it would run in a child
// of its own, prints what the child printed, and fails when any child failed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace {

constexpr const char* kChildMark = "VELTO_TEST_IN_OWN_PROCESS";

// "Suite.Test" for every test the arguments select, from the binary's own listing.
std::vector<std::string> selected_tests(const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  argv.push_back("--gtest_list_tests");
  auto listed = velto::testing_support::run_process(argv, {.env = {{kChildMark, "1"}}});
  std::vector<std::string> names;
  std::istringstream lines(listed.out);
  std::string line, suite;
  while (std::getline(lines, line)) {
    if (line.empty() || line.rfind("Running main()", 0) == 0) continue;
    if (line[0] != ' ') {
      suite = line.substr(0, line.find(' '));  // "Suite." (a typed suite adds a comment)
    } else {
      const size_t start = line.find_first_not_of(' ');
      names.push_back(suite + line.substr(start, line.find(' ', start) - start));
    }
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  testing::InitGoogleTest(&argc, argv);
  if (std::getenv(kChildMark) || GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  args[0] = "/proc/self/exe";
  std::vector<std::string> passed_on;  // the arguments but the filter, which each child gets its own of
  for (const std::string& a : args)
    if (a.rfind("--gtest_filter=", 0) != 0) passed_on.push_back(a);
  std::vector<std::string> filter_args = passed_on;
  filter_args.push_back("--gtest_filter=" + GTEST_FLAG_GET(filter));
  const std::vector<std::string> tests = selected_tests(filter_args);
  if (tests.size() <= 1) return RUN_ALL_TESTS();

  std::vector<std::string> failed;
  for (const std::string& name : tests) {
    std::vector<std::string> child = passed_on;
    child.push_back("--gtest_filter=" + name);
    auto result = velto::testing_support::run_process(
        child, {.env = {{kChildMark, "1"}}, .timeout = std::chrono::minutes(10)});
    std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    if (result.timed_out || result.term_signal != 0 || result.exit_code != 0) failed.push_back(name);
  }
  std::printf("[==========] %zu tests, each in a process of its own\n", tests.size());
  if (failed.empty()) {
    std::printf("[  PASSED  ] %zu tests.\n", tests.size());
    return 0;
  }
  std::printf("[  FAILED  ] %zu tests, listed below:\n", failed.size());
  for (const std::string& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
  return 1;
}
