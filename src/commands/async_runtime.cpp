#include "commands/async_runtime.h"

#include <algorithm>

#include "logging/log.h"
#include "utils/thread_name.h"

namespace velto::commands {

AsyncRuntime::AsyncRuntime(size_t workers) {
  workers = std::max<size_t>(1, workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

AsyncRuntime::~AsyncRuntime() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void AsyncRuntime::work() {
  set_current_thread_name("velto-runtime");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::error("nodra_app_lib::commands", "asynchronous command failed: {}", e.what());
    }
  }
}

AsyncRuntime& shared_runtime() {
  // Never destroyed: tasks may still be running when static destructors run at exit.
  static AsyncRuntime* runtime = new AsyncRuntime(std::max(2u, std::thread::hardware_concurrency()));
  return *runtime;
}

}  // namespace velto::commands
