#include "clipboard/external_script.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "utils/private_files.h"

extern char** environ;

namespace velto::clipboard {

Status run_external_script(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out also stops whatever the script started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The user's script creates files as the user's own programs do; run through the shell for
  // that, a script that cannot be run still fails here, before the shell would start.
  int rc = inherited_umask() && ::access(path.c_str(), X_OK) != 0 ? errno : 0;
  std::vector<std::string> args = with_inherited_umask({path, text});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return make_error(fmt::format("Failed to execute external script '{}': {} (os error {})", path, std::strerror(rc), rc));

  std::promise<int> exited;
  auto status = exited.get_future();
  std::thread waiter([pid, &exited] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    exited.set_value(st);
  });
  bool timed_out = status.wait_for(timeout) != std::future_status::ready;
  if (timed_out) kill(-pid, SIGKILL);
  int st = status.get();
  waiter.join();
  if (timed_out)
    return make_error(fmt::format("External script '{}' timed out after {} ms and was stopped", path, timeout.count()));
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Status::success();
  std::string code = WIFEXITED(st) ? fmt::format("Some({})", WEXITSTATUS(st)) : "None";
  return make_error(fmt::format("External script '{}' failed with exit code {}", path, code));
}

}  // namespace velto::clipboard
