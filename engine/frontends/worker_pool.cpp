#include "engine/frontends/worker_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace transcribe::frontend {

void run_workers(int32_t workers, const std::function<void(int32_t)>& job) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(std::max(workers - 1, 0)));
  int32_t started = 1;
  for (; started < workers; ++started) {
    try {
      threads.emplace_back(job, started);
    } catch (const std::system_error&) {
      break;
    }
  }
  // The threads must be joined even when the caller's share fails.
  std::exception_ptr failure;
  try {
    job(0);
    for (int32_t i = started; i < workers; ++i) job(i);
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

int32_t worker_count(int32_t n_threads, int64_t items) {
  int64_t w = n_threads;
  if (w <= 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    w = std::max<int64_t>(1, std::min<int64_t>(8, hw));
  }
  w = std::min(w, items);
  return static_cast<int32_t>(std::max<int64_t>(w, 1));
}

}  // namespace transcribe::frontend
