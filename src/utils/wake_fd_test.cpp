/*
 * Runs the wait against real pipes and eventfds, covering its order of preference and a stop
 * request from another thread.
 */
#include "utils/wake_fd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace velto {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

TEST(WakeFd, ReadableDataWinsOverAWakeAndAWakeEndsAnEmptyWait) {
  Pipe pipe;
  WakeFd wake;
  ASSERT_GE(wake.fd(), 0);
  EXPECT_FALSE(wake.signalled());
  wake.signal();
  EXPECT_TRUE(wake.signalled());
  EXPECT_EQ(wait_readable(pipe.fds[0], wake), FdWait::Woken);
  ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
  EXPECT_EQ(wait_readable(pipe.fds[0], wake), FdWait::Readable);
  char c;
  ASSERT_EQ(::read(pipe.fds[0], &c, 1), 1);
  // A closed writer is end of file: readable, even with the wake signalled.
  ::close(pipe.fds[1]);
  // Keeps ~Pipe from closing this number again, when it might belong to another descriptor.
  pipe.fds[1] = -1;
  EXPECT_EQ(wait_readable(pipe.fds[0], wake), FdWait::Readable);
}

TEST(WakeFd, StopRequestWakesABlockedWait) {
  Pipe pipe;
  WakeFd wake;
  std::stop_source stop;
  StopWake bridge(stop.get_token(), wake);
  // The request may land before or after the wait begins; both must give Woken. The silent, open
  // pipe cannot end the wait itself.
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(wait_readable(pipe.fds[0], wake), FdWait::Woken);
  stopper.join();
}

}  // namespace
}  // namespace velto
