#include "managers/audio/mute_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "managers/audio/log_target.h"
#include "managers/audio/mute.h"

extern char** environ;

namespace velto::audio {

MuteGuard::~MuteGuard() {
  std::lock_guard lock(mu_);
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
}

void MuteGuard::ensure_running() {
  std::lock_guard lock(mu_);
  if (tried_) return;
  tried_ = true;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    log::warn(kTarget, "No guard undoes a mute should Velto end abruptly: {}", ec.message());
    return;
  }
  // Both ends close on exec: the guard gets its end as standard input, and no other child (the
  // engine's worker, a paste script) holds the write end, which would keep the pipe open after
  // this process is gone.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::warn(kTarget, "No guard undoes a mute should Velto end abruptly: {}", std::strerror(errno));
    return;
  }
  std::vector<std::string> args{exe.string(), kMuteGuardFlag, data_dir_.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    log::warn(kTarget, "No guard undoes a mute should Velto end abruptly: {}", std::strerror(rc));
    return;
  }
  pipe_fd_ = fds[1];
  pid_ = pid;
  log::debug(kTarget, "Mute guard started (pid {})", pid);
}

int run_mute_guard_process(const std::filesystem::path& data_dir, const AudioConnector& connect) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) ::signal(sig, SIG_IGN);
  // Not "velto" to `pkill -x velto`, which is how a user signals the application.
  ::prctl(PR_SET_NAME, "velto-muteguard");
  char buf[64];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  AudioContext ctx;
  ctx.app_data_dir = [data_dir]() -> std::optional<std::filesystem::path> { return data_dir; };
  auto marker = muted_output_file(ctx);
  std::error_code ec;
  if (!marker || !std::filesystem::exists(*marker, ec)) return 0;  // the application undid its mute
  auto host = connect();
  if (!host) {
    log::warn(kTarget, "Cannot undo the mute Velto left behind: {}", host.error());
    return 1;
  }
  ctx.host = host.value().get();
  unmute_output_left_muted(ctx);
  return 0;
}

}  // namespace velto::audio
