#pragma once
// A cancellation token with parent and child tokens. Copies share one state; cancelling a token
// cancels every child made from it, never its parent. Waits wake as soon as the token fires.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/clock.h"

namespace velto::models {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // A new token that fires with this one (and on its own cancel).
  CancellationToken child_token() const;
  // Waits up to `timeout` by `clock`; true when the token fired.
  bool wait_for(std::chrono::nanoseconds timeout, Clock& clock = real_clock()) const;
  // Two handles of the same token.
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;                      // guarded by mu
    std::vector<std::weak_ptr<State>> children;  // guarded by mu
  };
  static void cancel_state(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace velto::models
