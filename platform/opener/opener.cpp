#include "platform/opener/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "utils/private_files.h"
#include "utils/wake_fd.h"

extern char** environ;

namespace velto::opener {

Status ProcessOpener::open_path(const std::filesystem::path& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  // What the user opens (a browser, a file manager) creates files as the user's own programs do.
  std::vector<std::string> args = with_inherited_umask({program_, path.string()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errno_error(rc);
  // Reaped in the background so no zombie is left; the exit status is not looked at. The wait
  // is on a pidfd beside a wake-up, so stopping the opener can end it. Without a reaper thread
  // the child stays a zombie until the process ends; it was opened all the same.
  (void)reapers_.spawn([pid](std::stop_token stop) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      WakeFd wake;
      StopWake wake_on_stop(stop, wake);
      FdWait waited = wait_readable(pidfd, wake);
      ::close(pidfd);
      if (waited == FdWait::Woken) return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace velto::opener
