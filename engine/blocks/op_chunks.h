#pragma once
// A custom op's work handed out in chunks to whichever of its threads asks next, where a fixed
// share per thread would wait for the slowest: a decode step's products read their weights at the
// memory's speed, and one virtual processor whose core the host shares with another guest takes
// half again as long for its share while the others wait at the node's barrier (a step's threads
// spent 40 % of it there).
//
// The two counters live in the node's own op parameters, behind the custom op's: the node lives
// as long as its graph, and it is computed by one graph at a time. Every thread of the node makes
// one OpChunks and takes chunks until none is left; the last to let go of it sets the counters
// back for the graph's next computation (the node's barrier orders that before anyone reads
// them again).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ggml.h>

namespace transcribe {

class OpChunks {
 public:
  OpChunks(ggml_tensor* dst, int nth, int64_t n_chunks)
      : next_(counter(dst, kNextSlot)), done_(counter(dst, kDoneSlot)), nth_(nth), n_(n_chunks) {}
  ~OpChunks() {
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == nth_) {
      next_.store(0, std::memory_order_relaxed);
      done_.store(0, std::memory_order_relaxed);
    }
  }
  OpChunks(const OpChunks&) = delete;
  OpChunks& operator=(const OpChunks&) = delete;

  // The next chunk nobody took, or false when all are taken.
  bool next(int64_t* chunk) {
    const int64_t c = next_.fetch_add(1, std::memory_order_relaxed);
    if (c >= n_) return false;
    *chunk = c;
    return true;
  }

 private:
  // Slots of op_params, as int32_t, past what ggml_custom_4d keeps there (a function, a task
  // count and a pointer).
  static constexpr size_t kNextSlot = 8, kDoneSlot = 9;
  static_assert(kNextSlot * sizeof(int32_t) >= 3 * sizeof(void*));
  static_assert((kDoneSlot + 1) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS);

  static std::atomic_ref<int32_t> counter(ggml_tensor* dst, size_t slot) {
    return std::atomic_ref<int32_t>(dst->op_params[slot]);
  }

  std::atomic_ref<int32_t> next_, done_;
  const int nth_;
  const int64_t n_;
};

// Chunks of `unit`-aligned ranges of `total` items for `nth` threads: several per thread, so a
// slow one's share is taken up by the others, and none under `min_items` (a chunk's claim and
// its start cost a few hundred nanoseconds).
inline int64_t op_chunk_items(int64_t total, int nth, int64_t unit, int64_t min_items) {
  constexpr int64_t kChunksPerThread = 8;
  const int64_t want = (total + kChunksPerThread * nth - 1) / (kChunksPerThread * nth);
  int64_t items = want > min_items ? want : min_items;
  items = (items + unit - 1) / unit * unit;
  return items > 0 ? items : unit;
}

}  // namespace transcribe
