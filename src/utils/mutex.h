#pragma once
// A mutex the compiler can check: data marked VELTO_GUARDED_BY(mu_) may only be touched with mu_
// held, and functions marked VELTO_REQUIRES(mu_) only be called so. Clang checks this with
// -Wthread-safety (the clang builds and the plain test suite's thread-safety check turn it into
// an error); other compilers read the annotations as nothing.
//
//   Mutex mu_;
//   int count_ VELTO_GUARDED_BY(mu_) = 0;
//   void add() { MutexLock lock(mu_); ++count_; }
//
// Waiting for a condition under a Mutex goes through CondVar, which takes the held MutexLock.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTO_THREAD_ANNOTATION(x)
#endif

#define VELTO_CAPABILITY(x) VELTO_THREAD_ANNOTATION(capability(x))
#define VELTO_SCOPED_CAPABILITY VELTO_THREAD_ANNOTATION(scoped_lockable)
#define VELTO_GUARDED_BY(x) VELTO_THREAD_ANNOTATION(guarded_by(x))
#define VELTO_PT_GUARDED_BY(x) VELTO_THREAD_ANNOTATION(pt_guarded_by(x))
#define VELTO_REQUIRES(...) VELTO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VELTO_EXCLUDES(...) VELTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VELTO_ACQUIRE(...) VELTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELTO_RELEASE(...) VELTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELTO_TRY_ACQUIRE(...) VELTO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VELTO_ASSERT_HELD(x) VELTO_THREAD_ANNOTATION(assert_capability(x))
#define VELTO_NO_THREAD_SAFETY_ANALYSIS VELTO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velto {

class VELTO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VELTO_ACQUIRE() { mu_.lock(); }
  void unlock() VELTO_RELEASE() { mu_.unlock(); }
  bool try_lock() VELTO_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the mutex where it cannot see that (a callback).
  void assert_held() const VELTO_ASSERT_HELD(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class VELTO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VELTO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VELTO_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  Mutex& mu_;
};

// A condition variable for a Mutex held through a MutexLock. The waits release the mutex while
// they block and hold it again when they return, so to the analysis it stays held.
class CondVar {
 public:
  template <class Ready>
  void wait(MutexLock& lock, Ready ready) VELTO_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(native, ready);
    native.release();
  }
  // True when `ready()` held before the deadline.
  template <class Clock, class Duration, class Ready>
  bool wait_until(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Ready ready)
      VELTO_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    bool ok = cv_.wait_until(native, deadline, ready);
    native.release();
    return ok;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace velto
