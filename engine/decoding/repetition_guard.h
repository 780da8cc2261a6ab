#pragma once
// Guards of the autoregressive decoders against a model that loops: stop a row as soon as its
// output turns periodic, or clean up a row that ran out of budget while repeating. Both leave
// exactly one copy of the repeating block at the end of the tokens.
//
// TRANSCRIBE_NO_REPETITION_GUARD (read once per process, env_flag rules) turns both off.

#include <cstdint>
#include <vector>

namespace transcribe {

// Why a decoded row stopped.
enum StopReason : uint8_t {
  kStopEnded = 0,       // the end token came, or the row was inactive
  kStopBudget = 1,      // the token budget or the key/value limit
  kStopRepetition = 2,  // the repetition guard
};

// True (after trimming `tokens` and logging at `level` under `name`) when the tail of `tokens`
// repeats one block of 1..128 tokens often enough; false otherwise.
bool stop_on_repetition(std::vector<int32_t>& tokens, const char* name, int32_t level);

// Trims a repeating tail (blocks of 1..256 tokens) and logs how many tokens were dropped.
void trim_repetition_at_budget(std::vector<int32_t>& tokens, const char* name, int32_t level);

namespace internal {
// Test hook: forget the cached switch so the next guard call reads the environment again.
void repetition_guard_reset_switch();
}  // namespace internal

}  // namespace transcribe
