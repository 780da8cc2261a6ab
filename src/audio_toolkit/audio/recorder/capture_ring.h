#pragma once
// A lock-free single-producer single-consumer ring of floats between the real-time capture
// callback (producer) and the recorder worker (consumer). Positions only grow; the producer
// publishes its position with release and the consumer reads it with acquire, and the other
// way round for the read position.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace velto::audio {

namespace ring_detail {
struct Core {
  explicit Core(size_t capacity) : buffer(capacity, 0.0f) {}
  std::vector<float> buffer;
  alignas(64) std::atomic<uint64_t> write{0};
  alignas(64) std::atomic<uint64_t> read{0};
  std::atomic<bool> producer_alive{true};
  std::atomic<bool> consumer_alive{true};
};
}  // namespace ring_detail

class RingProducer {
 public:
  RingProducer() = default;
  explicit RingProducer(std::shared_ptr<ring_detail::Core> c) : c_(std::move(c)) {}
  RingProducer(RingProducer&&) noexcept = default;
  RingProducer& operator=(RingProducer&&) noexcept = default;
  ~RingProducer() {
    if (c_) c_->producer_alive.store(false, std::memory_order_release);
  }

  size_t capacity() const { return c_->buffer.size(); }
  size_t free_slots() const {
    uint64_t w = c_->write.load(std::memory_order_relaxed);
    uint64_t r = c_->read.load(std::memory_order_acquire);
    return capacity() - static_cast<size_t>(w - r);
  }
  // The writable stretches for n values (n ≤ free_slots()); fill them, then publish(n).
  std::pair<std::span<float>, std::span<float>> write_slices(size_t n) {
    size_t cap = capacity();
    size_t start = static_cast<size_t>(c_->write.load(std::memory_order_relaxed) % cap);
    size_t first = std::min(n, cap - start);
    return {std::span<float>(c_->buffer.data() + start, first), std::span<float>(c_->buffer.data(), n - first)};
  }
  void publish(size_t n) {
    c_->write.store(c_->write.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
  bool consumer_gone() const { return !c_->consumer_alive.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<ring_detail::Core> c_;
};

class RingConsumer {
 public:
  RingConsumer() = default;
  explicit RingConsumer(std::shared_ptr<ring_detail::Core> c) : c_(std::move(c)) {}
  RingConsumer(RingConsumer&&) noexcept = default;
  RingConsumer& operator=(RingConsumer&&) noexcept = default;
  ~RingConsumer() {
    if (c_) c_->consumer_alive.store(false, std::memory_order_release);
  }

  size_t available() const {
    uint64_t w = c_->write.load(std::memory_order_acquire);
    uint64_t r = c_->read.load(std::memory_order_relaxed);
    return static_cast<size_t>(w - r);
  }
  // Up to n readable values as one or two stretches; release(count) afterwards.
  std::pair<std::span<const float>, std::span<const float>> read_slices(size_t n) const {
    n = std::min(n, available());
    size_t cap = c_->buffer.size();
    size_t start = static_cast<size_t>(c_->read.load(std::memory_order_relaxed) % cap);
    size_t first = std::min(n, cap - start);
    return {std::span<const float>(c_->buffer.data() + start, first),
            std::span<const float>(c_->buffer.data(), n - first)};
  }
  void release(size_t n) { c_->read.store(c_->read.load(std::memory_order_relaxed) + n, std::memory_order_release); }
  bool producer_gone() const { return !c_->producer_alive.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<ring_detail::Core> c_;
};

// A ring of the given capacity whose memory has been written once (filled with zeros and
// drained), so the real-time thread never takes the first-touch page faults.
Result<std::pair<RingProducer, RingConsumer>> make_capture_ring(size_t capacity);

}  // namespace velto::audio
