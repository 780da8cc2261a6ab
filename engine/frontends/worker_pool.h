// Runs one job per worker index on short-lived threads, the caller being worker 0.
#pragma once

#include <cstdint>
#include <functional>

namespace transcribe::frontend {

// Calls job(i) for i = 0..workers-1 and returns when all have finished. A worker whose
// thread cannot be started runs on the calling thread instead, so every index still runs.
void run_workers(int32_t workers, const std::function<void(int32_t)>& job);

// Worker count for a request: n_threads when positive, else min(8, hardware threads), at
// least 1 and at most `items`.
int32_t worker_count(int32_t n_threads, int64_t items);

}  // namespace transcribe::frontend
