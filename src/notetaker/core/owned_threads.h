#pragma once
// The threads of one owner that outlive the call that started them (background loops,
// per-meeting work, and threads whose handle was given up). Each gets a stop token; finished
// ones are joined as new ones start, and `stop_and_join` asks all to stop and joins them.
// Any thread may call, except `stop_and_join` from one of the owned threads.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "utils/result.h"

namespace velto::notetaker {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  ~OwnedThreads() { stop_and_join(); }
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Starts `body` on a thread with the OS name `name`. Fails with the system's text, or when the
  // owner is already stopping.
  Status spawn(const std::string& name, std::function<void(std::stop_token)> body);
  // Takes over a thread whose handle was given up; its stop is requested at `stop_and_join`.
  void adopt(std::jthread thread);
  void stop_and_join();

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // null: adopted, state unknown
  };
  void reap_locked();

  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
};

}  // namespace velto::notetaker
