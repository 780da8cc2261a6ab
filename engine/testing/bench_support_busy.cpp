/*
 * Forks processes that block on one shared pipe and, once each has read a byte from it, spin on an
 * integer product until killed. The constructor makes the pipe and the children, start() writes
 * one byte per child, and the destructor closes, kills and reaps. The parent alone keeps the write
 * end, so closing it also tells children still waiting to leave.
 */
#include "engine/testing/bench_support_busy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace velto::engine_testing {

namespace {

[[noreturn]] void spin_until_ended(pid_t parent, int limit_s, int start_fd) {
  // Ends with the benchmark, however it ends, and after its time limit in any case.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before the prctl call sends no signal; the changed parent id ends the child
  // in that case.
  if (getppid() != parent) _exit(0);
  char go = 0;
  ssize_t n;
  while ((n = read(start_fd, &go, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) _exit(0);  // the benchmark ended before it started the load
  // alarm(0) would set no limit at all, so a limit of zero or less becomes one second.
  alarm(static_cast<unsigned>(std::max(limit_s, 1)));
  volatile uint64_t x = 1;
  for (;;) x = x * 6364136223846793005ull + 1442695040888963407ull;
}

}  // namespace

BusyLoad::BusyLoad(int processes, int limit_s, bool waiting) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t parent = getpid();
  for (int i = 0; i < std::min(processes, kMax); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // A child holding its own copy of the write end would never read the end of the pipe.
      close(fds[1]);
      spin_until_ended(parent, limit_s, fds[0]);
    }
    if (pid < 0) break;
    pids_[count_++] = pid;
  }
  close(fds[0]);
  start_fd_ = fds[1];
  if (!waiting) start();
}

void BusyLoad::start() {
  if (start_fd_ < 0) return;
  const char go[kMax] = {};
  size_t done = 0;
  while (done < static_cast<size_t>(count_)) {
    const ssize_t n = write(start_fd_, go + done, static_cast<size_t>(count_) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(start_fd_);
  start_fd_ = -1;
}

BusyLoad::~BusyLoad() {
  if (start_fd_ >= 0) close(start_fd_);  // waiting processes read the end and leave
  for (int i = 0; i < count_; ++i) kill(pids_[i], SIGKILL);
  for (int i = 0; i < count_; ++i) {
    while (waitpid(pids_[i], nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace velto::engine_testing
