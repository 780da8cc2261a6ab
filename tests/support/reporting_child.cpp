/*
 * Runs a child with its input and output on pipes, while a reader thread turns its output into a
 * list of lines. That thread appends under mu_ and signals cv_, which wait_for and ended sleep on;
 * end of output sets closed_. The destructor ends the child first, so that the reader sees end of
 * file and can be joined.
 */
#include "support/reporting_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

namespace velto::testing_support {

std::unique_ptr<ReportingChild> ReportingChild::start(std::vector<std::string> args,
                                                      const std::map<std::string, std::optional<std::string>>& env_changes) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return nullptr;
  }
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  ChildEnvironment env(env_changes);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execve(argv[0], argv.data(), env.envp());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::unique_ptr<ReportingChild> c(new ReportingChild());
  c->pid_ = pid;
  c->in_fd_ = in[1];
  c->out_fd_ = out[0];
  // The raw pointer stays valid: the object lives on the heap, cannot be copied, and joins this
  // thread in its destructor.
  c->reader_ = std::thread([p = c.get()] { p->read_loop(); });
  return c;
}

void ReportingChild::read_loop() {
  std::string pending;
  char buf[512];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // A read may carry several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" until its
    // line feed arrives.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::lock_guard lock(mu_);
      lines_.push_back(pending.substr(0, nl));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ReportingChild::send(const std::string& command) {
  const std::string line = command + "\n";
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in_fd_, line.data(), line.size());
}

bool ReportingChild::wait_for(const std::string& line, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Scans the whole history, so a line reported before the call counts, and a repeat cannot be
    // told from the first.
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  });
}

std::vector<std::string> ReportingChild::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool ReportingChild::ended(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_; })) return false;
  }
  // Waited for once only, as the pid may be reused after reaping.
  if (!reaped_) waitpid(pid_, nullptr, 0);
  reaped_ = true;
  return true;
}

ReportingChild::~ReportingChild() {
  close(in_fd_);
  // With zero grace the child is killed at once; ended() reaps it when it succeeds.
  if (!reaped_ && (grace.count() == 0 || !ended(grace))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  reader_.join();
  close(out_fd_);
}

}  // namespace velto::testing_support
