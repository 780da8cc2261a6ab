#include "utils/task_threads.h"

#include <atomic>
#include <deque>
#include <system_error>

#include "utils/thread_name.h"

namespace velto {
namespace {

// Joins threads whose owner was destroyed on the thread itself (see the header).
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }

  void adopt(std::jthread thread) {
    MutexLock lock(mu_);
    queue_.push_back(std::move(thread));
    cv_.notify_one();
  }

  ~Reaper() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    thread_.join();
  }

 private:
  Reaper() : thread_([this] { run(); }) {}

  void run() {
    while (true) {
      std::jthread next;
      {
        MutexLock lock(mu_);
        cv_.wait(lock, [this]() VELTO_REQUIRES(mu_) { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // The thread is leaving its owner's destructor; this waits for nothing else.
      next.join();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::jthread> queue_ VELTO_GUARDED_BY(mu_);
  bool stopping_ VELTO_GUARDED_BY(mu_) = false;
  std::thread thread_;  // started last, once the members it uses exist
};

}  // namespace

TaskThreads::TaskThreads(std::string name) : name_(std::move(name)) {}

TaskThreads::~TaskThreads() { stop_and_join(); }

void TaskThreads::join_finished() {
  std::list<Entry> finished = take(true);
  join_all(finished);
}

Error TaskThreads::refusal() const { return make_error(ErrorCode::Cancelled, "no new " + name_ + " threads: stopping"); }

Error TaskThreads::no_thread(const std::system_error& e) const {
  return make_error(ErrorCode::Unavailable, "could not start a " + name_ + " thread: " + e.what());
}

void TaskThreads::stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  for (Entry& e : threads_) e.thread.request_stop();
}

void TaskThreads::name_current_thread(const std::string& thread_name) { set_current_thread_name(thread_name); }

void TaskThreads::adopt(std::jthread thread) {
  if (!thread.joinable()) return;
  thread.request_stop();
  join_finished();
  MutexLock lock(mu_);
  // Its state is unknown: it counts as running until joined.
  threads_.push_back(Entry{std::move(thread), std::make_shared<std::atomic<bool>>(false)});
}

void TaskThreads::join() {
  // A job that ends may hand over another (adopt) while these are joined: repeat until none is left.
  for (;;) {
    std::list<Entry> all = take(false);
    if (all.empty()) return;
    join_all(all);
  }
}

void TaskThreads::stop_and_join() {
  stop();
  join();
}

size_t TaskThreads::size() const {
  MutexLock lock(mu_);
  return threads_.size();
}

std::list<TaskThreads::Entry> TaskThreads::take(bool finished_only) {
  MutexLock lock(mu_);
  std::list<Entry> out;
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (!finished_only || it->done->load(std::memory_order_acquire)) out.splice(out.end(), threads_, it);
    it = next;
  }
  return out;
}

void TaskThreads::join_all(std::list<Entry>& entries) {
  for (Entry& e : entries) {
    if (e.thread.get_id() == std::this_thread::get_id()) {
      Reaper::instance().adopt(std::move(e.thread));
    } else if (e.thread.joinable()) {
      e.thread.join();
    }
  }
  entries.clear();
}

}  // namespace velto
