/*
 * Runs both sides of the hand-over in one process, over real sockets in temporary folders. The
 * cases cover forwarding and succession, a stale file at the socket path, a folder open to others,
 * and socket names per data folder.
 */
#include "platform/shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "support/temp_dir.h"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, ASecondLaunchHandsItsCommandLineToTheFirst) {
  testing_support::TempDir dir;
  const fs::path runtime = dir.path() / "run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  const fs::path socket = runtime / "velto-test.sock";
  // Starts as the opposite of the expected value, so the check below shows that acquire resets it.
  bool forwarded = true;
  auto first = SingleInstance::acquire(socket, {{"velto"}, "/"}, &forwarded);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first.value());
  EXPECT_FALSE(forwarded);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> got;
  first.value()->start([&](SecondLaunch l) {
    std::lock_guard lock(mu);
    got.push_back(std::move(l));
    cv.notify_all();
  });
  // This call blocks until the first instance's listener thread answers, so start has to come
  // before it.
  auto second = SingleInstance::acquire(socket, {{"velto", "--toggle-transcription", "ünïcode arg"}, "/home/x"}, &forwarded);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second.value());
  EXPECT_TRUE(forwarded);
  {
    std::unique_lock lock(mu);
    // The callback runs on the listener thread and may come after acquire has returned, hence the
    // wait.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); }));
  }
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"velto", "--toggle-transcription", "ünïcode arg"}));
  EXPECT_EQ(got[0].cwd, "/home/x");
  // Destroying the first instance joins its listener, so got is no longer written after this.
  first.value().reset();
  EXPECT_FALSE(fs::exists(socket));
  // With the first gone, the next launch is the first again.
  auto third = SingleInstance::acquire(socket, {{"velto"}, "/"}, &forwarded);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE(third.value());
  EXPECT_FALSE(forwarded);
}

TEST(SingleInstance, ALeftOverSocketFileIsTakenOver) {
  testing_support::TempDir dir;
  const fs::path runtime = dir.path() / "run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  // An ordinary file cannot be connected to, so acquire goes on to unlink it and bind in its
  // place.
  testing_support::write_file(runtime / "velto.sock", "");
  bool forwarded = true;
  auto first = SingleInstance::acquire(runtime / "velto.sock", {{"velto"}, "/"}, &forwarded);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first.value());
}

TEST(SingleInstance, RefusesAFolderOthersCanReach) {
  testing_support::TempDir dir;
  const fs::path open_dir = dir.path() / "open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  // The umask cuts mkdir's mode, for example to 0755 with 022; chmod sets the full 0777 whatever
  // the umask is.
  chmod(open_dir.c_str(), 0777);
  bool forwarded = false;
  auto r = SingleInstance::acquire(open_dir / "velto.sock", {{"velto"}, "/"}, &forwarded);
  EXPECT_FALSE(r.ok());
}

TEST(SingleInstance, EachDataFolderHasItsOwnSocket) {
  EXPECT_NE(SingleInstance::socket_path_for("/a/co.mervale.velto"), SingleInstance::socket_path_for("/b/co.mervale.velto"));
  EXPECT_EQ(SingleInstance::socket_path_for("/a/x/"), SingleInstance::socket_path_for("/a/x/"));
}

}  // namespace
}  // namespace velto::shell
