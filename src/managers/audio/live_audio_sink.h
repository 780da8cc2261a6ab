#pragma once
// The sink between the recorder and a running live transcription: while active, every stretch
// of kept 16 kHz samples is copied and handed to the live session's receiver.

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace velto::audio {

class LiveAudioSink {
 public:
  using Receiver = std::function<void(std::vector<float>)>;

  // Connects a live session; samples flow while active.
  void connect(Receiver receiver) {
    std::lock_guard lock(mu_);
    receiver_ = std::move(receiver);
    active_.store(true, std::memory_order_release);
  }
  void disconnect() {
    active_.store(false, std::memory_order_release);
    std::lock_guard lock(mu_);
    receiver_ = nullptr;
  }
  // Never fails; does nothing while inactive.
  void push(std::span<const float> samples) {
    if (!active_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (receiver_) receiver_(std::vector<float>(samples.begin(), samples.end()));
  }

 private:
  std::atomic<bool> active_{false};
  std::mutex mu_;
  Receiver receiver_;  // guarded by mu_
};

}  // namespace velto::audio
