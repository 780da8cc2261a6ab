#pragma once
// Time as watchers and waits see it: the monotonic now and a sleep that a stop request cuts
// short. The application uses SteadyClock; tests use ManualClock, whose sleeps only move its own
// time forward, so a ten-second wait takes no real time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace velto {

using Instant = std::chrono::steady_clock::time_point;

// A stop request that wakes every sleeper waiting on it. Any thread.
class StopSignal {
 public:
  void request_stop();
  bool stop_requested() const;
  // Waits until `deadline` (real time) or a stop request; true when the stop came.
  bool wait_until(Instant deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Sleeps for `d`, or less when `stop` is requested meanwhile; false once a stop was requested.
  virtual bool sleep_for(std::chrono::nanoseconds d, const StopSignal& stop) = 0;
  // Sleeps for `d` with no way to cut it short.
  void sleep_for(std::chrono::nanoseconds d);
};

class SteadyClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds d, const StopSignal& stop) override;
  using Clock::sleep_for;
};

// Time that moves only when someone sleeps on it or calls advance. `on_sleep`, when set, runs
// after each sleep has moved the time (with the clock's lock released), so a test can script
// what the world looks like at each tick. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}
  Instant now() override;
  bool sleep_for(std::chrono::nanoseconds d, const StopSignal& stop) override;
  using Clock::sleep_for;
  void advance(std::chrono::nanoseconds d);
  std::function<void()> on_sleep;  // set before the clock is shared

 private:
  std::mutex mu_;
  Instant now_;  // guarded by mu_
};

}  // namespace velto
