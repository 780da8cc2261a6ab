#pragma once
// The one source of time for code that stamps, sleeps or waits: steady time for intervals and
// deadlines, system time for dates, sleeping, and waiting on a condition variable until a
// deadline. Product code takes a Clock& (real_clock() by default); tests hand in a FakeClock,
// whose time moves only when the code under test sleeps or the test advances it, so no test
// waits on real time.
//
// Every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

#include "utils/mutex.h"

namespace velto {

// A stop request for sleeps on a Clock, for code that keeps no std::jthread to ask for one: it
// passes as the sleep's std::stop_token, and every sleeper on it wakes once it is requested.
class StopSignal {
 public:
  void request_stop() { source_.request_stop(); }
  bool stop_requested() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }
  operator std::stop_token() const { return token(); }  // NOLINT: passes where a token is asked for

 private:
  std::stop_source source_;
};

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for intervals and deadlines.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for dates and file names.
  virtual SystemTime system_now() const = 0;

  // Sleeps for `d` (nothing for zero or less); returns early, false, once `stop` is requested.
  virtual bool sleep_for(Duration d, std::stop_token stop = {}) = 0;

  // Waits on `cv` (with `lock` held on entry and exit) until `ready()` holds or `deadline` has
  // passed by this clock; returns ready(). The notifier must notify `cv` under the same mutex.
  template <class Ready>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline, Ready ready) {
    if (ready()) return true;
    // Entering may release and retake the lock once; from then on the condition is only ever
    // looked at with the lock held up to the wait, so no notification falls between the two.
    WaitScope scope(*this, lock, cv, deadline);
    while (!ready()) {
      if (!wait_once(lock, cv, deadline)) return ready();
    }
    return true;
  }

  // Seconds and milliseconds since the Unix epoch, by the system time.
  int64_t unix_seconds() const;
  int64_t unix_millis() const;

 protected:
  // Called once before a wait_until's first wait and once after its last (with `lock` held on
  // entry and exit of each), so a clock can keep track of who waits on it.
  virtual uint64_t enter_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) {
    (void)lock, (void)cv, (void)deadline;
    return 0;
  }
  virtual void leave_wait(std::unique_lock<std::mutex>& lock, uint64_t ticket) { (void)lock, (void)ticket; }
  // One wait, between enter_wait and leave_wait: returns when notified (or spuriously), or false
  // once the deadline has passed.
  virtual bool wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) = 0;

 private:
  struct WaitScope {
    WaitScope(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline)
        : clock(clock), lock(lock), ticket(clock.enter_wait(lock, cv, deadline)) {}
    ~WaitScope() { clock.leave_wait(lock, ticket); }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
    Clock& clock;
    std::unique_lock<std::mutex>& lock;
    uint64_t ticket;
  };
};

// The system's steady and system clocks, real sleeps and waits. Lives as long as the process.
Clock& real_clock();
// The same clock for holders that keep a std::shared_ptr<Clock> (it owns nothing).
std::shared_ptr<Clock> shared_real_clock();

// A clock for tests. It starts at a fixed steady time and a fixed date, and moves only when
// advance() is called or when code sleeps on it: sleep_for(d) moves the time by d at once (the
// sleeper is the one who lets time pass), waking every waiter whose deadline that reaches.
// Waiters on a condition variable wake when the time reaches their deadline. Never call
// advance() while holding a mutex some waiter on this clock waits with.
class FakeClock : public Clock {
 public:
  // The steady time starts at one hour past the clock's epoch, the date at 2026-01-31 09:00 UTC.
  FakeClock();
  ~FakeClock() override;

  TimePoint now() const override;
  SystemTime system_now() const override;
  bool sleep_for(Duration d, std::stop_token stop = {}) override;

  // Moves steady and system time forward together.
  void advance(Duration d);
  // Sets the date; the steady time is left alone.
  void set_system_time(SystemTime t);
  // Blocks (in real time) until some thread waits on this clock for a time still ahead, so that
  // an advance() that follows reaches it: the sync point before moving time for a waiter.
  void await_waiting() const;
  // How much time sleep_for has let pass since the start or the last reset_slept().
  Duration slept() const;
  void reset_slept();

  // When set, runs after each sleep has moved the time (with the clock's lock released), so a
  // test can script what the world looks like at each tick, or hold a sleeper there. Set it
  // before the clock is shared.
  std::function<void()> on_sleep;

 protected:
  uint64_t enter_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override;
  void leave_wait(std::unique_lock<std::mutex>& lock, uint64_t ticket) override;
  bool wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override;

 private:
  struct Waiter {
    uint64_t ticket;
    std::condition_variable* cv;
    std::mutex* mu;
    TimePoint deadline;
  };
  void wake_waiters() VELTO_REQUIRES(mu_);

  // Written under mu_; read without it by waiters, who must not take mu_ while holding their
  // own mutex (advance() takes mu_ first, then each waiter's mutex).
  std::atomic<TimePoint> now_;
  mutable Mutex mu_;
  SystemTime system_now_ VELTO_GUARDED_BY(mu_);
  Duration slept_ VELTO_GUARDED_BY(mu_) = Duration::zero();
  std::list<Waiter> waiters_ VELTO_GUARDED_BY(mu_);
  uint64_t next_ticket_ VELTO_GUARDED_BY(mu_) = 1;
  mutable CondVar waiters_changed_;
};

}  // namespace velto
