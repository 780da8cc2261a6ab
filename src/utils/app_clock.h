#pragma once
// Time as the desktop shell and its windows read it: a monotonic clock for timers and quiet
// periods, and the wall clock in Unix milliseconds. Code that waits or throttles takes an AppClock
// so tests move time by hand instead of sleeping. (Watchers that sleep take utils/clock.h's Clock.)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace velto {

class AppClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~AppClock() = default;
  virtual Instant now() const = 0;
  // Milliseconds since the Unix epoch; 0 for a clock set before it.
  virtual int64_t unix_ms() const = 0;
};

// The system's clocks. One instance serves the whole process.
class SystemAppClock final : public AppClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  int64_t unix_ms() const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
  }
  static SystemAppClock& instance() {
    static SystemAppClock clock;
    return clock;
  }
};

// A clock that moves only when told; both readings move together. Any thread.
class ManualAppClock final : public AppClock {
 public:
  explicit ManualAppClock(int64_t unix_ms = 1'700'000'000'000) : unix_ms_(unix_ms) {}
  Instant now() const override {
    std::lock_guard lock(mu_);
    return Instant{} + elapsed_;
  }
  int64_t unix_ms() const override {
    std::lock_guard lock(mu_);
    return unix_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count();
  }
  void advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mu_);
    elapsed_ += step;
  }
  // Moves the wall clock alone, as a user changing the system time does.
  void set_unix_ms(int64_t ms) {
    std::lock_guard lock(mu_);
    unix_ms_ = ms - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count();
  }

 private:
  mutable std::mutex mu_;
  std::chrono::nanoseconds elapsed_{std::chrono::hours(1)};  // guarded by mu_
  int64_t unix_ms_;                                          // guarded by mu_
};

}  // namespace velto
