#include "utils/clock.h"

#include <thread>

namespace velto {

int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
}

int64_t Clock::unix_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
}

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }

  bool sleep_for(Duration d, std::stop_token stop) override {
    if (d <= Duration::zero()) return !stop.stop_requested();
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }

 protected:
  bool wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override {
    return cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
  }
};

}  // namespace

Clock& real_clock() {
  // Never destroyed: threads still running at exit may ask for the time.
  static RealClock* clock = new RealClock();
  return *clock;
}

std::shared_ptr<Clock> shared_real_clock() { return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &real_clock()); }

FakeClock::FakeClock()
    : now_(TimePoint(std::chrono::hours(1))),
      system_now_(SystemTime(std::chrono::seconds(1'769'850'000))) {}

FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::now() const { return now_.load(); }

Clock::SystemTime FakeClock::system_now() const {
  MutexLock lock(mu_);
  return system_now_;
}

bool FakeClock::sleep_for(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  {
    MutexLock lock(mu_);
    slept_ += d;
    now_.store(now_.load() + d);
    system_now_ += std::chrono::duration_cast<SystemTime::duration>(d);
    wake_waiters();
  }
  if (on_sleep) on_sleep();
  return !stop.stop_requested();
}

void FakeClock::advance(Duration d) {
  MutexLock lock(mu_);
  now_.store(now_.load() + d);
  system_now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  wake_waiters();
}

void FakeClock::set_system_time(SystemTime t) {
  MutexLock lock(mu_);
  system_now_ = t;
}

Clock::Duration FakeClock::slept() const {
  MutexLock lock(mu_);
  return slept_;
}

void FakeClock::await_waiting() const {
  MutexLock lock(mu_);
  waiters_changed_.wait(lock, [this]() VELTO_REQUIRES(mu_) {
    const TimePoint now = now_.load();
    for (const Waiter& w : waiters_)
      if (w.deadline > now) return true;
    return false;
  });
}

void FakeClock::reset_slept() {
  MutexLock lock(mu_);
  slept_ = Duration::zero();
}

void FakeClock::wake_waiters() {
  // Taking each waiter's mutex before notifying closes the gap between its look at the time and
  // its wait; the waiter never holds its mutex while it takes ours.
  for (const Waiter& w : waiters_) {
    std::lock_guard lock(*w.mu);
    w.cv->notify_all();
  }
}

uint64_t FakeClock::enter_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) {
  // Our lock is never taken while a waiter's mutex is held (advance() takes them the other way
  // round), so the caller's lock is let go while the waiter is listed.
  lock.unlock();
  uint64_t ticket;
  {
    MutexLock guard(mu_);
    ticket = next_ticket_++;
    waiters_.push_back(Waiter{ticket, &cv, lock.mutex(), deadline});
    waiters_changed_.notify_all();
  }
  lock.lock();
  return ticket;
}

void FakeClock::leave_wait(std::unique_lock<std::mutex>& lock, uint64_t ticket) {
  lock.unlock();
  {
    MutexLock guard(mu_);
    waiters_.remove_if([ticket](const Waiter& w) { return w.ticket == ticket; });
  }
  lock.lock();
}

bool FakeClock::wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) {
  // advance() stores the time before it takes our mutex to notify, and we hold that mutex from
  // this look at the time into the wait, so either we see the new time or the notification
  // finds us waiting.
  if (now_.load() >= deadline) return false;
  cv.wait(lock);
  return true;
}

}  // namespace velto
