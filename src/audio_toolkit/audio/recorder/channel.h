#pragma once
// A small multi-producer single-consumer channel, used for the recorder worker's commands and
// for one-shot replies. The receiver sees the channel as disconnected once every sender is gone
// and the queue is empty; a send fails once the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velto::audio {

namespace channel_detail {
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;      // guarded by mu
  size_t senders = 0;       // guarded by mu
  bool receiver_alive = true;  // guarded by mu
};
}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    s_->cv.notify_one();
    return true;
  }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      --s_->senders;
      s_->cv.notify_all();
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
  std::shared_ptr<channel_detail::State<T>> s_;
};

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    return pop();
  }
  // Blocks until a value arrives (nullopt: every sender is gone).
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop();
  }
  RecvStatus recv_for(std::chrono::nanoseconds timeout, std::optional<T>& out) {
    std::unique_lock lock(s_->mu);
    bool ready = s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!ready) return RecvStatus::Timeout;
    out = pop();
    return out ? RecvStatus::Value : RecvStatus::Disconnected;
  }
  bool disconnected() {
    std::lock_guard lock(s_->mu);
    return s_->queue.empty() && s_->senders == 0;
  }

 private:
  std::optional<T> pop() {
    std::optional<T> out;
    if (s_->queue.empty()) return out;
    out.emplace(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return out;
  }
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
  }
  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace velto::audio
