#pragma once
// call_on_main's body.

#include <condition_variable>

#include "logging/log.h"

namespace velto::windows {

inline constexpr char kMainThreadWaitTarget[] = "nodra_app_lib::windows";

template <class T>
std::optional<T> call_on_main(WindowApp& app, std::function<T()> work) {
  if (app.shell->is_main_thread()) return work();
  struct Reply {
    std::mutex mu;
    std::condition_variable done;
    std::optional<T> value;  // guarded by mu
  };
  auto reply = std::make_shared<Reply>();
  app.shell->run_on_main([reply, work = std::move(work)] {
    T value = work();
    std::lock_guard lock(reply->mu);
    reply->value = std::move(value);
    reply->done.notify_all();
  });
  std::unique_lock lock(reply->mu);
  if (!reply->done.wait_for(lock, app.main_thread_wait, [&] { return reply->value.has_value(); })) {
    // A main thread that never answers is waiting on this thread, or stuck: either way a fault.
    log::warn(kMainThreadWaitTarget, "The main thread did not answer within {} ms", app.main_thread_wait.count());
  }
  return std::move(reply->value);
}

}  // namespace velto::windows
