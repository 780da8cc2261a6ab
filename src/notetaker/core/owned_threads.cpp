#include "notetaker/core/owned_threads.h"

#include "utils/thread_name.h"

namespace velto::notetaker {

Status OwnedThreads::spawn(const std::string& name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  if (stopping_) return make_error("the notetaker is shutting down");
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread t([name, body = std::move(body), done](std::stop_token stop) {
      set_current_thread_name(name);
      body(stop);
      done->store(true);
    });
    entries_.push_back({std::move(t), done});
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }
  return {};
}

void OwnedThreads::adopt(std::jthread thread) {
  if (!thread.joinable()) return;
  thread.request_stop();
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(thread), nullptr});
}

void OwnedThreads::reap_locked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done && it->done->load()) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void OwnedThreads::stop_and_join() {
  // Threads that end may hand over others (adopt) while these are joined: repeat until none is left.
  for (;;) {
    std::vector<Entry> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (entries_.empty()) return;
      all.swap(entries_);
    }
    for (auto& e : all) e.thread.request_stop();
    for (auto& e : all)
      if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace velto::notetaker
