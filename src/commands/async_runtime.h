#pragma once
// The shared asynchronous runtime: a fixed pool of worker threads ("velto-runtime") that runs
// the asynchronous commands. Tasks run in no particular order relative to one another; nobody
// waits for a spawned task. The pool lives for the process once created.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::commands {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(size_t workers);
  ~AsyncRuntime();  // finishes the queued tasks, then joins
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  void spawn(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> workers_;
};

// The process-wide runtime, created on first use with one worker per core (at least two).
AsyncRuntime& shared_runtime();

}  // namespace velto::commands
