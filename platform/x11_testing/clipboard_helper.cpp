#include "platform/x11_testing/clipboard_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

namespace velto::x11_testing {

std::unique_ptr<ClipboardHelper> ClipboardHelper::copy(const std::string& display,
                                                       const std::vector<std::pair<std::string, std::string>>& formats) {
  std::vector<std::string> args = {display, "own"};
  for (const auto& [format, data] : formats) {
    args.push_back(format);
    args.push_back(data);
  }
  auto helper = start(std::move(args));
  if (helper && !helper->wait_for("owned")) return nullptr;
  return helper;
}

std::unique_ptr<ClipboardHelper> ClipboardHelper::manager(const std::string& display) {
  auto helper = start({display, "manager"});
  if (helper && !helper->wait_for("ready")) return nullptr;
  return helper;
}

std::unique_ptr<ClipboardHelper> ClipboardHelper::start(std::vector<std::string> args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return nullptr;
  }
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  testing_support::ChildEnvironment env({});
  args.insert(args.begin(), VELTO_CLIPBOARD_HELPER_PATH);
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
  std::unique_ptr<ClipboardHelper> h(new ClipboardHelper());
  h->pid_ = pid;
  h->in_fd_ = in[1];
  h->out_fd_ = out[0];
  h->reader_ = std::thread([p = h.get()] { p->read_loop(); });
  return h;
}

void ClipboardHelper::read_loop() {
  std::string pending;
  char buf[512];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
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

bool ClipboardHelper::wait_for(const std::string& line, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  });
}

std::vector<std::string> ClipboardHelper::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool ClipboardHelper::ended(std::chrono::milliseconds timeout) {
  {
    // Its output ends when it does.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_; })) return false;
  }
  if (!reaped_) waitpid(pid_, nullptr, 0);
  reaped_ = true;
  return true;
}

ClipboardHelper::~ClipboardHelper() {
  close(in_fd_);
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  reader_.join();
  close(out_fd_);
}

}  // namespace velto::x11_testing
