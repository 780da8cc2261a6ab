#pragma once
// Polls a condition until it holds or a time-out passes, for tests that watch another process
// (a real window, a child's files) whose progress no clock of ours drives.

#include <chrono>
#include <thread>

namespace velto::testing_support {

// True as soon as condition() is; false when it still is not after `timeout`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace velto::testing_support
