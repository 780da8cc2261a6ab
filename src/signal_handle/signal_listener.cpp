/*
 * Turns two process signals into coordinator inputs while doing almost nothing in signal context.
 * The handler records the signal in a flag and wakes a socket pair; the run loop sleeps in poll(),
 * then takes the flags and looks up the coordinator afresh for each signal. Flags, sockets and the
 * closed mark are process-wide, so all listeners share them, and install() must come before run().
 */
#include "signal_handle/signal_listener.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "logging/log.h"

namespace velto::signal_handle {
namespace {

// Written by the handler; nothing else runs in signal context.
std::atomic<bool> g_pending[NSIG];
std::atomic<int> g_wake_write{-1};
int g_wake_read = -1;
std::atomic<bool> g_closed{false};

void on_signal(int signo) {
  // The interrupted code may be about to read errno from its own failed call, so write() must not
  // change it.
  int saved = errno;
  if (signo > 0 && signo < NSIG) g_pending[signo].store(true);
  int fd = g_wake_write.load();
  if (fd >= 0) {
    char byte = 1;
    (void)!write(fd, &byte, 1);
  }
  errno = saved;
}

void drain_wake() {
  char buf[64];
  while (read(g_wake_read, buf, sizeof buf) > 0) {
  }
}

struct SignalEntry {
  int signo;
  const char* name;
  const char* binding;
};
constexpr SignalEntry kSignals[] = {{SIGUSR1, "SIGUSR1", "transcribe_with_post_process"},
                                    {SIGUSR2, "SIGUSR2", "transcribe"}};

}  // namespace

std::shared_ptr<SignalListener> SignalListener::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      std::fputs("failed to register transcription signal handlers\n", stderr);
      std::abort();
    }
    // Neither end may block: drain_wake() reads until the socket is empty, and a full buffer must
    // not hang the handler. A byte dropped then costs nothing, since the unread ones already wake
    // poll().
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_wake_read = fds[0];
    g_wake_write.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const auto& e : kSignals) {
      if (sigaction(e.signo, &sa, nullptr) != 0) {
        std::fputs("failed to register transcription signal handlers\n", stderr);
        std::abort();
      }
    }
    log::debug(kLogTarget, "Signal handlers registered (SIGUSR1, SIGUSR2)");
  });
  // Clears the mark left by an earlier listener's close(); otherwise run() would return at once.
  g_closed.store(false);
  return std::shared_ptr<SignalListener>(new SignalListener());
}

SignalListener::~SignalListener() {
  close();
  thread_.join();
}

Status SignalListener::start(CoordinatorLookup lookup) {
  return thread_.spawn([this, lookup = std::move(lookup)] { run(lookup); });
}

void SignalListener::close() {
  g_closed.store(true);
  // Signal number 0 sets no flag, so this only writes the byte that gets run() out of poll().
  on_signal(0);
}

void SignalListener::handle(int signo, const CoordinatorLookup& lookup) {
  for (const auto& e : kSignals) {
    if (e.signo != signo) continue;
    log::debug(kLogTarget, "Received {}", e.name);
    auto coordinator = lookup ? lookup() : nullptr;
    if (!coordinator) {
      log::warn(kLogTarget, "TranscriptionCoordinator not initialized");
      return;
    }
    coordinator->post_input(e.binding, e.name, true, settings::ShortcutActivation::Toggle, {}, true);
  }
}

void SignalListener::run(const CoordinatorLookup& lookup) {
  drain_wake();
  while (!g_closed.load()) {
    bool any = false;
    for (int signo = 1; signo < NSIG; ++signo) {
      // Taking the flag before handling it means a signal that arrives during handle() sets it
      // again and gives another input.
      if (!g_pending[signo].exchange(false)) continue;
      any = true;
      handle(signo, lookup);
    }
    if (any) continue;
    pollfd p{g_wake_read, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    drain_wake();
  }
}

std::shared_ptr<SignalListener> start_signal_listener(CoordinatorLookup lookup) {
  auto listener = SignalListener::install();
  if (Status st = listener->start(std::move(lookup)); !st)
    log::error(kLogTarget, "Signals will not start dictations: {}", st.error());
  return listener;
}

}  // namespace velto::signal_handle
