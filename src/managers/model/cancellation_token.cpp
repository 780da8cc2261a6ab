/*
 * Carries a cancel from one shared state down to the states of its children. A parent holds its
 * children weakly, so one whose handles are all gone is skipped.
 */
#include "managers/model/cancellation_token.h"

namespace velto::models {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel_state(const std::shared_ptr<State>& state) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state->mu);
    // A repeated cancel stops here; the first one has already taken the child list.
    if (state->cancelled) return;
    state->cancelled = true;
    children.swap(state->children);
  }
  state->cv.notify_all();
  // Children are cancelled outside the parent's lock so that no two locks are ever held.
  for (auto& weak : children)
    if (auto child = weak.lock()) cancel_state(child);
}

void CancellationToken::cancel() const { cancel_state(state_); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

CancellationToken CancellationToken::child_token() const {
  CancellationToken child;
  {
    // Check and registration share one lock, or a cancel between them would miss the child.
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      state_->children.push_back(child.state_);
      return child;
    }
  }
  // The parent has already walked its list, so this child must be fired directly.
  child.cancel();
  return child;
}

bool CancellationToken::wait_for(std::chrono::nanoseconds timeout, Clock& clock) const {
  std::unique_lock lock(state_->mu);
  return clock.wait_until(lock, state_->cv, clock.now() + timeout, [&] { return state_->cancelled; });
}

}  // namespace velto::models
