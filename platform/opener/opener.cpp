#include "platform/opener/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "utils/private_files.h"
#include "utils/wake_fd.h"

extern char** environ;

namespace velto::opener {

// How the child ended, told by its reaper.
struct ProcessOpener::Exit {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  int status = 0;     // guarded by mu: the wait status, once done
};

std::optional<std::string> opener_failure(int status) {
  if (WIFSIGNALED(status)) return "it was stopped by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) return std::nullopt;
  // xdg-open's exit codes.
  switch (WEXITSTATUS(status)) {
    case 1: return std::string("the opener did not understand the request");
    case 2: return std::string("it does not exist");
    case 3: return std::string("no program on this computer opens it");
    case 4: return std::string("the program that opens it failed");
    default: return "the opener ended with code " + std::to_string(WEXITSTATUS(status));
  }
}

Status ProcessOpener::open_path(const std::filesystem::path& path) { return spawn(path, nullptr); }

Status ProcessOpener::open_path_checked(const std::filesystem::path& path, Clock::Duration window) {
  auto exit = std::make_shared<Exit>();
  if (Status started = spawn(path, exit); !started.ok()) return started;
  std::unique_lock lock(exit->mu);
  if (!clock_->wait_until(lock, exit->cv, clock_->now() + window, [&] { return exit->done; })) return {};
  if (auto failure = opener_failure(exit->status)) return make_error(*failure);
  return {};
}

Status ProcessOpener::spawn(const std::filesystem::path& path, std::shared_ptr<Exit> exit) {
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
  // Reaped in the background so no zombie is left; the exit status goes to whoever waits for it.
  // The wait is on a pidfd beside a wake-up, so stopping the opener can end it. Without a reaper
  // thread the child stays a zombie until the process ends; it was opened all the same.
  (void)reapers_.spawn([pid, exit = std::move(exit)](std::stop_token stop) {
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
    if (!exit) return;
    {
      std::lock_guard lock(exit->mu);
      exit->done = true;
      exit->status = status;
    }
    exit->cv.notify_all();
  });
  return {};
}

}  // namespace velto::opener
