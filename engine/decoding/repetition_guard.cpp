/*
 * Detects token output that has fallen into a loop and cuts it back to one copy of the repeated
 * block. Both entry points search for a block size with find_period, shorten the caller's vector
 * in place and log the result; they differ in how much repetition they demand. A process-wide
 * switch, read from the environment on first use and then cached, can turn both off.
 */
#include "engine/decoding/repetition_guard.h"

#include <algorithm>
#include <atomic>

#include "engine/core/env.h"
#include "engine/core/log.h"

namespace transcribe {

namespace {

// 0 unread, 1 on, 2 off.
std::atomic<int> g_guard_state{0};

bool guard_enabled() {
  int s = g_guard_state.load(std::memory_order_acquire);
  if (s == 0) {
    int want = env_flag("TRANSCRIBE_NO_REPETITION_GUARD") ? 2 : 1;
    int expected = 0;
    // Only the first thread to get here stores its reading; the reload makes the others adopt that
    // value.
    g_guard_state.compare_exchange_strong(expected, want, std::memory_order_acq_rel);
    s = g_guard_state.load(std::memory_order_acquire);
  }
  return s == 1;
}

// True when the last `len` tokens are one block of `b` tokens repeated.
bool tail_periodic(const std::vector<int32_t>& t, size_t b, size_t len) {
  const size_t n = t.size();
  if (n < len) return false;
  // Starts one block into the tail, as the first copy has nothing to match. For 5 6 5 6 with b = 2
  // and len = 4, indices 2 and 3 are compared with 0 and 1.
  for (size_t k = n - len + b; k < n; ++k) {
    if (t[k] != t[k - b]) return false;
  }
  return true;
}

// Drops trailing copies of the last block until one copy of the periodic tail remains.
void drop_repeats(std::vector<int32_t>& t, size_t b) {
  // Works from the end, so a partial leading copy survives: 1 2 1 2 1 with b = 2 becomes 1 2 1.
  while (t.size() >= 2 * b && std::equal(t.end() - static_cast<ptrdiff_t>(b), t.end(),
                                         t.end() - static_cast<ptrdiff_t>(2 * b))) {
    t.resize(t.size() - b);
  }
}

// The block size whose required repeat length the tail meets, or 0.
size_t find_period(const std::vector<int32_t>& t, size_t max_b, size_t window_per_b, size_t min_window,
                   size_t max_window, size_t min_repeats) {
  // Trying small blocks first reports a run of one token as period 1, not as a multiple of it.
  for (size_t b = 1; b <= max_b; ++b) {
    const size_t window = std::min(std::max(window_per_b * b, min_window), max_window);
    const size_t repeats = std::max(min_repeats, (window + b - 1) / b);
    if (tail_periodic(t, b, b * repeats)) return b;
  }
  return 0;
}

}  // namespace

bool stop_on_repetition(std::vector<int32_t>& tokens, const char* name, int32_t level) {
  if (!guard_enabled()) return false;
  // A single token must repeat 64 times and a 10-token block 8 times. At 50 tokens the window is
  // capped at 192, which rounds up to 4 copies.
  const size_t b = find_period(tokens, 128, 8, 64, 192, 4);
  if (b == 0) return false;
  drop_repeats(tokens, b);
  transcribe_log(level,
                 "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
                 "kept). The transcript may be incomplete.",
                 name, static_cast<int>(b), static_cast<int>(tokens.size()));
  return true;
}

void trim_repetition_at_budget(std::vector<int32_t>& tokens, const char* name, int32_t level) {
  if (!guard_enabled()) return;
  // Looser than the check above: a 10-token block needs 4 copies here, 40 tokens instead of 80.
  const size_t b = find_period(tokens, 256, 3, 32, 768, 3);
  if (b == 0) return;
  const size_t before = tokens.size();
  drop_repeats(tokens, b);
  transcribe_log(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", name,
                 static_cast<int>(before - tokens.size()), static_cast<int>(b));
}

namespace internal {
// Returns the switch to unread, so the next check consults the environment again.
void repetition_guard_reset_switch() { g_guard_state.store(0, std::memory_order_release); }
}  // namespace internal

}  // namespace transcribe
