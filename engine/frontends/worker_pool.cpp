/*
 * Runs a job over numbered worker threads, the caller taking index 0, and rethrows the
 * lowest-indexed failure only after each started thread has been joined.
 */
#include "engine/frontends/worker_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace transcribe::frontend {

void run_workers(int32_t workers, const std::function<void(int32_t)>& job) {
  // Zero or negative workers still give one slot, because index 0 runs regardless.
  const auto count = static_cast<std::size_t>(std::max(workers, 1));
  // A failure on any thread (allocation included) is carried back to the caller.
  std::vector<std::exception_ptr> failures(count);
  const auto guarded = [&](int32_t i) {
    try {
      job(i);
    } catch (...) {
      // Each index writes only its own slot, so no lock is needed.
      failures[static_cast<std::size_t>(i)] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  int32_t started = 1;
  for (; started < workers; ++started) {
    try {
      threads.emplace_back(guarded, started);
    } catch (const std::system_error&) {
      break;  // the rest run on this thread
    }
  }
  guarded(0);
  for (int32_t i = started; i < workers; ++i) guarded(i);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

int32_t worker_count(int32_t n_threads, int64_t items) {
  int64_t w = n_threads;
  if (w <= 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when it cannot tell; the outer max makes that 1.
    w = std::max<int64_t>(1, std::min<int64_t>(8, hw));
  }
  w = std::min(w, items);
  // With no items, worker_count(5, 0) gets min(5, 0) = 0 and returns 1.
  return static_cast<int32_t>(std::max<int64_t>(w, 1));
}

}  // namespace transcribe::frontend
