/*
 * Checks that FakeClock moves only by sleeps and advances, and that a wait ends by its condition
 * or its deadline. The waiter tests run wait_until on a second thread and move time from outside
 * it. The promise tells the main thread that the waiter holds mu, not that it waits yet; deadlines
 * are absolute, so an advance that comes before the wait still counts.
 */
#include "utils/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepingLetsTimePassForBothClocks) {
  FakeClock clock;
  const auto t0 = clock.now();
  const auto d0 = clock.system_now();
  EXPECT_EQ(clock.unix_seconds(), 1'769'850'000);
  EXPECT_TRUE(clock.sleep_for(250ms));
  // A negative sleep succeeds and adds nothing: 250 ms + 0 + 1 s gives 1250 ms, while slept()
  // leaves out the advance.
  EXPECT_TRUE(clock.sleep_for(-5ms));
  clock.advance(1s);
  EXPECT_EQ(clock.now() - t0, 1250ms);
  EXPECT_EQ(clock.system_now() - d0, 1250ms);
  EXPECT_EQ(clock.slept(), 250ms);
  EXPECT_EQ(clock.unix_millis(), 1'769'850'001'250);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.sleep_for(1s, stop.get_token()));
  EXPECT_EQ(clock.slept(), 250ms);
}

// A waiter wakes for its condition or for the time reaching its deadline, whichever comes first,
// and a time short of the deadline does not wake it for good.
TEST(FakeClock, WaitEndsAtTheConditionOrTheDeadline) {
  for (bool by_condition : {true, false}) {
    SCOPED_TRACE(by_condition ? "condition" : "deadline");
    FakeClock clock;
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::promise<void> waiting;
    auto deadline = clock.now() + 10s;
    auto result = std::async(std::launch::async, [&] {
      std::unique_lock lock(mu);
      waiting.set_value();
      return clock.wait_until(lock, cv, deadline, [&] { return ready; });
    });
    waiting.get_future().wait();
    clock.advance(4s);
    clock.advance(5s);
    if (by_condition) {
      // The waiter took mu before fulfilling the promise, so this lock is granted only once
      // wait_until has released it. With 9 s of the 10 gone, only `ready` can end the wait.
      std::lock_guard lock(mu);
      ready = true;
      cv.notify_all();
    } else {
      clock.advance(1s);
    }
    EXPECT_EQ(result.get(), by_condition);
    EXPECT_EQ(clock.now(), deadline - (by_condition ? 1s : 0s));
  }
}

TEST(FakeClock, AnotherThreadSleepingPastTheDeadlineWakesTheWaiter) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::promise<void> waiting;
  const auto deadline = clock.now() + 3s;
  auto result = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    waiting.set_value();
    return clock.wait_until(lock, cv, deadline, [] { return false; });
  });
  waiting.get_future().wait();
  std::thread sleeper([&] { clock.sleep_for(5s); });
  sleeper.join();
  EXPECT_FALSE(result.get());
}

TEST(RealClock, StopCutsASleepShort) {
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  // The stop may come before or during the sleep; both give false.
  bool slept = real_clock().sleep_for(std::chrono::hours(1), stop.get_token());
  stopper.join();
  EXPECT_FALSE(slept);
  EXPECT_TRUE(real_clock().sleep_for(0ms));
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // The deadline has already passed in both calls, so ready() alone decides the result.
  EXPECT_FALSE(real_clock().wait_until(lock, cv, real_clock().now() - 1ms, [] { return false; }));
  EXPECT_TRUE(real_clock().wait_until(lock, cv, real_clock().now() - 1ms, [] { return true; }));
}

}  // namespace
}  // namespace velto
