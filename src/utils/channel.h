#pragma once
// An unbounded multi-producer, single-consumer channel whose ends report disconnection: the
// receiver sees it once every sender is gone and the queue is empty, senders see it once the
// receiver is gone. Used for worker commands and for one-shot replies.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/clock.h"

namespace velto {

template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;   // guarded by mu
    int senders = 0;       // guarded by mu
    bool receiver = true;  // guarded by mu
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }

    // False (and the value dropped) when the receiver is gone.
    bool send(T value) const {
      if (!s_) return false;
      std::lock_guard lock(s_->mu);
      if (!s_->receiver) return false;
      s_->queue.push_back(std::move(value));
      s_->cv.notify_one();
      return true;
    }
    void reset() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        if (--s_->senders == 0) s_->cv.notify_all();
      }
      s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    enum class Status { Value, Disconnected, Timeout };

    // The next value if one is queued.
    std::optional<T> try_recv() {
      std::lock_guard lock(s_->mu);
      return pop();
    }

    // Waits for the next value; nothing when every sender is gone and the queue is empty.
    std::optional<T> recv() {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
      return pop();
    }

    // Waits until the deadline (by `clock`) at most.
    Status recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out,
                      Clock& clock = real_clock()) {
      std::unique_lock lock(s_->mu);
      bool ready = clock.wait_until(lock, s_->cv, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
      if (!ready) return Status::Timeout;
      out = pop();
      return out ? Status::Value : Status::Disconnected;
    }
    Status recv_for(std::chrono::nanoseconds timeout, std::optional<T>& out) {
      return recv_until(std::chrono::steady_clock::now() + timeout, out);
    }

    // True once every sender is gone and nothing is left to read.
    bool disconnected() {
      std::lock_guard lock(s_->mu);
      return s_->queue.empty() && s_->senders == 0;
    }

    // Waits for disconnection (values are discarded) until the deadline; true when it came.
    bool wait_disconnected_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(s_->mu);
      return s_->cv.wait_until(lock, deadline, [&] { return s_->senders == 0; });
    }

    void close() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      s_->receiver = false;
      s_->queue.clear();
    }

   private:
    std::optional<T> pop() {
      std::optional<T> out;
      if (s_->queue.empty()) return out;
      out.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      return out;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace velto
