#include "utils/task_threads.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>

namespace velto {
namespace {

TEST(TaskThreads, DestructionStopsLoopingJobsAndJoinsThem) {
  std::atomic<int> ended{0};
  std::promise<void> started;
  {
    TaskThreads threads("looping test");
    ASSERT_TRUE(threads.spawn([&](std::stop_token stop) {
      started.set_value();
      while (!stop.stop_requested()) std::this_thread::yield();
      ended.fetch_add(1);
    }).ok());
    ASSERT_TRUE(threads.spawn([&] { ended.fetch_add(1); }).ok());
    started.get_future().wait();
  }
  // Both bodies ran to their end before the destructor returned.
  EXPECT_EQ(ended.load(), 2);
}

// Set as the job's thread exits, after the job's wrapper marked it ended: a promise the job body
// sets comes before that mark, and a thread held up between the two is not finished yet.
struct ExitSignal {
  std::promise<void>* exited;
  ~ExitSignal() { exited->set_value(); }
};

TEST(TaskThreads, FinishedThreadsAreJoinedAsNewOnesStart) {
  TaskThreads threads("short jobs");
  for (int i = 0; i < 3; ++i) {
    std::promise<void> exited;
    auto gone = exited.get_future();
    ASSERT_TRUE(threads.spawn([&exited] {
      thread_local ExitSignal signal{&exited};
      (void)signal;
    }).ok());
    gone.wait();
  }
  std::promise<void> release;
  auto held = release.get_future().share();
  ASSERT_TRUE(threads.spawn([held] { held.wait(); }).ok());
  // The three finished jobs are joined by this spawn; the fourth still runs.
  EXPECT_EQ(threads.size(), 1u);
  release.set_value();
  threads.join();
  EXPECT_EQ(threads.size(), 0u);
}

TEST(TaskThreads, JoinWaitsWithoutStoppingAndStopRefusesNewJobs) {
  TaskThreads threads("join test");
  std::promise<void> release;
  auto held = release.get_future().share();
  std::atomic<bool> saw_stop{true};
  ASSERT_TRUE(threads.spawn([held, &saw_stop](std::stop_token stop) {
    held.wait();
    saw_stop = stop.stop_requested();
  }).ok());
  std::thread releaser([&] { release.set_value(); });
  threads.join();
  releaser.join();
  EXPECT_FALSE(saw_stop.load());

  threads.stop();
  Status refused = threads.spawn([] {});
  EXPECT_EQ(refused.code(), ErrorCode::Cancelled);
  EXPECT_EQ(refused.error(), "no new join test threads: stopping");
}

// A job that drops the last reference to its own owner runs the owner's destructor on its own
// thread; that must neither deadlock nor end the process.
TEST(TaskThreads, OwnerDestroyedByItsOwnJobHandsTheThreadOver) {
  struct Owner {
    TaskThreads threads{"self-owning"};
  };
  auto owner = std::make_shared<Owner>();
  std::promise<void> go;
  auto go_future = go.get_future().share();
  std::promise<void> finished;
  auto finished_future = finished.get_future();
  ASSERT_TRUE(owner->threads.spawn([keep = owner, go_future, &finished]() mutable {
    go_future.wait();
    keep.reset();  // the owner's destructor runs here, on this thread
    finished.set_value();
  }).ok());
  owner.reset();
  go.set_value();
  EXPECT_EQ(finished_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A thread handed over by another object is asked to stop at once and joined with the rest; a
// named job runs under its own OS thread name.
TEST(TaskThreads, AdoptedThreadsAreStoppedAndJoinedNamedJobsCarryTheirName) {
  std::atomic<bool> adopted_ended{false};
  std::promise<std::string> name;
  auto name_future = name.get_future();
  {
    TaskThreads threads("adopting");
    std::jthread given_up([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      adopted_ended = true;
    });
    threads.adopt(std::move(given_up));
    ASSERT_TRUE(threads.spawn_named("velto-named-job", [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name.set_value(buf);
    }).ok());
    EXPECT_EQ(name_future.get(), "velto-named-job");
  }
  EXPECT_TRUE(adopted_ended.load());
}

}  // namespace
}  // namespace velto
