/*
 * Ties a child process to this one through a pipe. ensure_running spawns the executable again with
 * the read end as its standard input and keeps the write end; the child sits in
 * wait_for_application_end until that end closes, by the destructor or by the death of this
 * process.
 */
#include "utils/guard_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <vector>

extern char** environ;

namespace velto {

GuardProcess::~GuardProcess() {
  MutexLock lock(mu_);
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
}

Status GuardProcess::ensure_running(bool* tried_now) {
  MutexLock lock(mu_);
  if (tried_now) *tried_now = !tried_;
  if (tried_) return outcome_;
  // Set before the attempt, so that each failure return below is remembered in outcome_ too.
  tried_ = true;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return outcome_ = make_error(ec.message());
  // Both ends close on exec: the guard gets its end as standard input, and no other child (the
  // engine's worker, a paste script) holds the write end, which would keep the pipe open after
  // this process is gone.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return outcome_ = errno_error(errno, "cannot create the guard's pipe");
  std::vector<std::string> args{exe.string(), flag_, argument_};
  // These pointers reach into `args`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit close-on-exec, so descriptor 0 survives the exec.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  if (output_ == Output::Discarded) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Actions run in the order added: the pipe must be on 0 before its original descriptor is closed
  // here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(fds[1]);
    return outcome_ = make_error(std::strerror(rc));
  }
  pipe_fd_ = fds[1];
  pid_ = pid;
  return outcome_ = Status::success();
}

pid_t GuardProcess::pid() const {
  MutexLock lock(mu_);
  return pid_;
}

void wait_for_application_end(const char* process_name) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) ::signal(sig, SIG_IGN);
  ::prctl(PR_SET_NAME, process_name);
  char buf[64];
  while (true) {
    // Bytes that arrive are discarded; only the end of input or a real error ends the loop, and an
    // interrupted read is retried.
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
}

}  // namespace velto
