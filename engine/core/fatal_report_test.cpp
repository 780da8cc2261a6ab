// A process whose compute threads fail together ends, with ggml's message, and leaves nothing
// behind: a real child process over a pipe, in a process group of its own.
#include "engine/core/fatal_report.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

extern char** environ;

namespace transcribe {
namespace {

// What the probe wrote to standard error before every holder of the pipe closed it, or nothing
// when `patience` ran out first (the probe is then still there, or its children are).
struct ProbeRun {
  bool ended = false;
  int status = 0;
  std::string err;
};

ProbeRun run_probe(const char* mode, pid_t* leader) {
  ProbeRun run;
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  char* argv[] = {const_cast<char*>(VELTO_ABORT_PROBE_PATH), const_cast<char*>(mode), nullptr};
  const int rc = ::posix_spawn(leader, VELTO_ABORT_PROBE_PATH, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return run;
  }
  // The end of the pipe is the event: it comes once the probe and anything it started are gone.
  // The patience only turns a hang into a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{err_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) {
      run.ended = true;
      break;
    }
    run.err.append(buf, static_cast<size_t>(n));
  }
  ::close(err_pipe[0]);
  if (run.ended) ::waitpid(*leader, &run.status, 0);
  return run;
}

TEST(FatalReport, ThreadsFailingTogetherEndTheProcessWithTheirMessageAndNoChild) {
  pid_t leader = -1;
  const ProbeRun run = run_probe("report", &leader);
  ASSERT_GT(leader, 0);
  if (!run.ended) velto::testing_support::end_process_group(leader);
  ASSERT_TRUE(run.ended) << "the probe hung; it wrote:\n" << run.err;
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
  EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
  // Every line is a whole report: "ggml: <file>:<line>: probe thread <i> gave up".
  std::istringstream lines(run.err);
  int reports = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("ggml: ", 0), 0u) << line;
    EXPECT_NE(line.find("abort_probe_main.cpp:"), std::string::npos) << line;
    EXPECT_NE(line.find(" gave up"), std::string::npos) << line;
    ++reports;
  }
  EXPECT_GE(reports, 1) << run.err;
  // Nothing of the probe's group is left: no debugger, no backtrace printer.
  EXPECT_EQ(::kill(-leader, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace transcribe
