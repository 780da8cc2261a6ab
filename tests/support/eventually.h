#pragma once
// Polls a condition that another thread or process brings about, up to a time limit.

#include <chrono>
#include <thread>

namespace velto::testing_support {

// How long a test waits for what another thread or process brings about: long, as a loaded
// machine can take seconds, and only a failing test waits it out.
inline constexpr std::chrono::seconds kPatience{60};

// True once `condition()` holds; false when it still does not when `timeout` has passed.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace velto::testing_support
