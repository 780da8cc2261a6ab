/*
 * Blocks a thread in poll() until its descriptor or an eventfd beside it is ready. Nothing here
 * reads the eventfd's counter back, so a wake cannot be reset.
 */
#include "utils/wake_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velto {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::signal() const {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // The counter only grows, so the descriptor stays readable once signalled.
  (void)!::write(fd_, &one, sizeof one);
}

bool WakeFd::signalled() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

FdWait wait_readable(int fd, const WakeFd& wake) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  const nfds_t n = wake.fd() >= 0 ? 2 : 1;
  while (true) {
    int r = ::poll(p, n, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return FdWait::Failed;
    // Checked before the wake slot: with both ready poll() returns 2, and the answer is still
    // Readable.
    if (p[0].revents != 0) return FdWait::Readable;
    if (n == 2 && p[1].revents != 0) return FdWait::Woken;
  }
}

}  // namespace velto
