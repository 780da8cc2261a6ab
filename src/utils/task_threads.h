#pragma once
// The owner of an object's background threads. Each job runs on a thread of its own; the owner
// joins threads whose job has ended as new ones start, and when it is destroyed it asks every
// running job to stop (through the job's std::stop_token) and joins them all, so no thread
// outlives the object whose data it uses. Jobs that loop check their token; jobs that only wait
// on something else (a pipe, a child, a channel) must be ended by whoever owns that, before the
// owner is destroyed.
//
// A job may drop the last reference to the object that owns its TaskThreads, so the owner's
// destructor runs on that job's own thread, which cannot join itself. That thread is then handed
// to a process-wide reaper thread that joins it once it has left the destructor; the reaper is
// itself joined when the process's static objects are destroyed.
//
// Every member may be called from any thread.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "utils/mutex.h"
#include "utils/result.h"

namespace velto {

class TaskThreads {
 public:
  // `name` says whose threads these are, in errors and logs ("microphone watchdog").
  explicit TaskThreads(std::string name);
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Starts `job` (callable with a std::stop_token, or with nothing; it may be move-only) on a new
  // thread. Fails (Unavailable) when the system has no thread to give, and (Cancelled) once
  // stop() was called.
  template <class Job>
  Status spawn(Job&& job) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    return start(done, [job = std::forward<Job>(job), done](std::stop_token stop) mutable {
      if constexpr (std::is_invocable_v<std::decay_t<Job>&, std::stop_token>) {
        job(std::move(stop));
      } else {
        job();
      }
      done->store(true, std::memory_order_release);
    });
  }

  // The same, on a thread whose OS name is `thread_name` (cut to 15 bytes), as ps and debuggers
  // show it.
  template <class Job>
  Status spawn_named(std::string thread_name, Job&& job) {
    return spawn([thread_name = std::move(thread_name), job = std::forward<Job>(job)](std::stop_token stop) mutable {
      name_current_thread(thread_name);
      if constexpr (std::is_invocable_v<std::decay_t<Job>&, std::stop_token>) {
        job(std::move(stop));
      } else {
        job();
      }
    });
  }

  // Takes over a thread whose handle another object gave up: its stop is requested now, and it is
  // joined with the rest. Accepted while stopping too, so nothing started is ever left unjoined.
  void adopt(std::jthread thread);

  // Asks every running job to stop; refuses later spawns. Does not wait.
  void stop();
  // Waits until every job has ended (without asking them to stop), those started or adopted
  // while it waits included.
  void join();
  // stop(), then join(): what the destructor does.
  void stop_and_join();

  // Jobs started and not yet joined (finished ones count until the next spawn or join).
  size_t size() const;
  const std::string& name() const { return name_; }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  template <class Body>
  Status start(std::shared_ptr<std::atomic<bool>> done, Body&& body) {
    join_finished();
    MutexLock lock(mu_);
    if (stopped_) return refusal();
    try {
      threads_.push_back(Entry{std::jthread(std::forward<Body>(body)), std::move(done)});
    } catch (const std::system_error& e) {
      return no_thread(e);
    }
    return {};
  }
  static void name_current_thread(const std::string& thread_name);
  void join_finished();
  Error refusal() const;
  Error no_thread(const std::system_error& e) const;
  // Takes the entries out (those finished only when `finished_only`), for joining unlocked.
  std::list<Entry> take(bool finished_only);
  static void join_all(std::list<Entry>& entries);

  const std::string name_;
  mutable Mutex mu_;
  std::list<Entry> threads_ VELTO_GUARDED_BY(mu_);
  bool stopped_ VELTO_GUARDED_BY(mu_) = false;
};

}  // namespace velto
