#include "utils/clock.h"

namespace velto {

void StopSignal::request_stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stop_requested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

bool StopSignal::wait_until(Instant deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return stop_; });
}

void Clock::sleep_for(std::chrono::nanoseconds d) {
  static const StopSignal never;
  (void)sleep_for(d, never);
}

bool SteadyClock::sleep_for(std::chrono::nanoseconds d, const StopSignal& stop) {
  // A wake-up before the deadline without a stop request (a signal) sleeps on for the rest.
  return !stop.wait_until(std::chrono::steady_clock::now() + d);
}

Instant ManualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

bool ManualClock::sleep_for(std::chrono::nanoseconds d, const StopSignal& stop) {
  if (stop.stop_requested()) return false;
  advance(d);
  if (on_sleep) on_sleep();
  return !stop.stop_requested();
}

}  // namespace velto
