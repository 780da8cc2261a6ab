/*
 * Checks that run_workers covers each index once and passes a job's exception on, and that
 * worker_count stays within its bounds.
 */
#include "engine/frontends/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace transcribe::frontend {
namespace {

TEST(WorkerPool, EveryIndexRunsOnceAndFailuresReachTheCaller) {
  std::vector<std::atomic<int>> runs(6);
  run_workers(6, [&](int32_t i) { runs[static_cast<std::size_t>(i)]++; });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

  // Atomic because the jobs increment it from several threads.
  std::atomic<int> finished{0};
  EXPECT_THROW(run_workers(4,
                           [&](int32_t i) {
                             if (i == 2) throw std::runtime_error("worker failed");
                             finished++;
                           }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 3);  // the others still ran and were joined
}

TEST(WorkerPool, WorkerCount) {
  EXPECT_EQ(worker_count(3, 2), 2);
  EXPECT_EQ(worker_count(3, 100), 3);
  EXPECT_EQ(worker_count(5, 0), 1);
  // The automatic count depends on the machine, so only its range, 1 to 8, can be asserted.
  EXPECT_GE(worker_count(0, 100), 1);
  EXPECT_LE(worker_count(0, 100), 8);
  EXPECT_EQ(worker_count(-1, 1), 1);
}

}  // namespace
}  // namespace transcribe::frontend
