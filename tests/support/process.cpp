/*
 * Starts programs with fork and execve, feeds and drains their pipes from a single poll loop, and
 * shuts down whole process groups. Environment blocks and argument arrays are built before the
 * fork because they allocate; the child then only rearranges descriptors and execs. run_process
 * reaps its own child, while end_process_group reaps the leader it is given, so that pid must
 * still be unwaited when it is passed in.
 */
#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/eventually.h"

extern char** environ;

namespace velto::testing_support {

std::filesystem::path velto_executable() { return VELTO_EXECUTABLE_PATH; }

void child_quiet_with_fd3(int ready_fd) {
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  // dup2 of a descriptor onto itself changes nothing, so close-on-exec has to be cleared by hand
  // or execve would close 3.
  if (ready_fd == 3) {
    fcntl(3, F_SETFD, 0);
  } else {
    dup2(ready_fd, 3);  // dup2 clears close-on-exec on the copy
  }
}

ChildEnvironment::ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first equals sign, so "X=a=b" becomes X with the value "a=b".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The map holds one entry per name, so a change replaces the inherited value: with A=1
  // inherited, A set to 2 leaves just "A=2".
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  for (const auto& [k, v] : env) text_.push_back(k + "=" + v);
  // Pointers are taken once text_ is complete, since a further push_back could move the strings
  // and leave them dangling.
  for (auto& t : text_) envp_.push_back(t.data());
  envp_.push_back(nullptr);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  ChildEnvironment env(options.env);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::string cwd = options.cwd ? options.cwd->string() : std::string();

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(argp[0], argp.data(), env.envp());
    _exit(127);
  }
  // While the parent held a write end of the output pipes, its reads would never reach end of
  // file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Non-blocking, so a child that is busy writing output and not reading cannot stall this loop.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // Process-wide: writing to a child that has already exited then fails with EPIPE instead of
  // ending the test.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, n, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Writes may be partial: if 65536 of 100000 bytes are taken, the next starts at offset
        // 65536. An error just ends the input; output is still collected.
        if (w < 0 || written == options.stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      } else {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  // Also runs after the time-out's kill, so no zombie stays.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

void end_process_group(pid_t leader) {
  if (leader <= 0) return;
  // Members the leader leaves behind come to this process rather than to init, so they can be
  // waited for whatever init the machine runs.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  kill(-leader, SIGTERM);
  waitpid(leader, nullptr, 0);
  const auto gone = [leader] {
    // Zombies still count as group members, so they are reaped before signal 0 probes whether
    // anyone is left.
    while (waitpid(-leader, nullptr, WNOHANG) > 0) {
    }
    return kill(-leader, 0) != 0 && errno == ESRCH;
  };
  if (eventually(gone, kPatience, std::chrono::milliseconds(20))) return;
  kill(-leader, SIGKILL);
  eventually(gone, kPatience, std::chrono::milliseconds(20));
}

}  // namespace velto::testing_support
