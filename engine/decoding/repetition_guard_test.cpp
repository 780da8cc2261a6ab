/*
 * Pins the exact repeat lengths at which the two guards act, what they leave in the token vector
 * and what they log. Inputs are synthetic: a short head followed by copies of one block, so the
 * expected result of a trim is the same head with a single copy. LogCapture collects the messages
 * of a guard call for comparison. Because the environment switch is cached for the process, the
 * fixture clears both the variable and the cache around each test, and a test that sets the
 * variable must reset the cache before it takes effect.
 */
#include "engine/decoding/repetition_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/include/transcribe.h"
#include "engine/testing/log_capture.h"

using namespace transcribe;
using velto::engine_testing::LogCapture;

namespace {

// `head` is taken by value and extended, so with `copies` = 1 the helper also builds the expected
// output of a trim.
std::vector<int32_t> repeat_block(const std::vector<int32_t>& block, size_t copies, std::vector<int32_t> head = {}) {
  for (size_t i = 0; i < copies; ++i) head.insert(head.end(), block.begin(), block.end());
  return head;
}

class RepetitionGuard : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TRANSCRIBE_NO_REPETITION_GUARD");
    // Unsetting the variable is not enough: a value cached by an earlier test would still decide.
    internal::repetition_guard_reset_switch();
  }
  void TearDown() override {
    unsetenv("TRANSCRIBE_NO_REPETITION_GUARD");
    // Leaves the default behind even when a test switched the guard off, so later tests in the
    // process are unaffected.
    internal::repetition_guard_reset_switch();
  }
};

}  // namespace

TEST_F(RepetitionGuard, StopsExactlyAtTheRequiredRepeatLength) {
  struct Case {
    size_t b;
    size_t copies;
    bool stops;
  };
  // Required lengths: b=1 -> 64 tokens, 2 -> 64, 3 -> 66, 10 -> 80, 24 -> 192, 64 -> 256.
  const Case cases[] = {{1, 63, false}, {1, 64, true},  {2, 31, false}, {2, 32, true},
                        {3, 21, false}, {3, 22, true},  {10, 7, false}, {10, 8, true},
                        {24, 7, false}, {24, 8, true},  {64, 3, false}, {64, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.b << " copies " << c.copies);
    std::vector<int32_t> block;
    // Distinct tokens give the block no shorter period of its own, so the reported size has to be
    // `b`.
    for (size_t i = 0; i < c.b; ++i) block.push_back(static_cast<int32_t>(100 + i));
    const std::vector<int32_t> head = {1, 2, 3};
    auto tokens = repeat_block(block, c.copies, head);
    const auto before = tokens;
    LogCapture log;
    EXPECT_EQ(stop_on_repetition(tokens, "batched decode", TRANSCRIBE_LOG_WARN), c.stops);
    if (c.stops) {
      EXPECT_EQ(tokens, repeat_block(block, 1, head));
      const std::string want = "batched decode: output began repeating a " + std::to_string(c.b) +
                               "-token block; decode stopped with the repeats dropped (" +
                               std::to_string(head.size() + c.b) + " tokens kept). The transcript may be incomplete.";
      EXPECT_TRUE(log.contains(want, TRANSCRIBE_LOG_WARN)) << log.dump();
    } else {
      // Below the limit the vector stays untouched. The head does not count: 63 copies of one
      // token plus 3 head tokens make 66 tokens and still do not stop.
      EXPECT_EQ(tokens, before);
      EXPECT_EQ(log.lines().size(), 0u);
    }
  }
}

TEST_F(RepetitionGuard, SmallestPeriodWins) {
  // 64 equal tokens are also 32 repeats of a 2-token block; the 1-token period is reported.
  std::vector<int32_t> tokens(64, 9);
  LogCapture log;
  EXPECT_TRUE(stop_on_repetition(tokens, "x", TRANSCRIBE_LOG_WARN));
  EXPECT_EQ(tokens, std::vector<int32_t>{9});
  EXPECT_TRUE(log.contains("repeating a 1-token block"));
}

TEST_F(RepetitionGuard, BudgetTrimUsesItsOwnLengths) {
  struct Case {
    size_t b;
    size_t copies;
    bool trims;
  };
  // b=1 needs 32, 10 needs 40, 11 needs 33 (3 copies), 100 needs 300.
  const Case cases[] = {{1, 31, false}, {1, 32, true},   {10, 3, false},  {10, 4, true},
                        {11, 2, false}, {11, 3, true},   {100, 2, false}, {100, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.b << " copies " << c.copies);
    std::vector<int32_t> block;
    for (size_t i = 0; i < c.b; ++i) block.push_back(static_cast<int32_t>(500 + i));
    auto tokens = repeat_block(block, c.copies, {7});
    const auto before = tokens;
    LogCapture log;
    trim_repetition_at_budget(tokens, "batched decode", TRANSCRIBE_LOG_WARN);
    if (c.trims) {
      EXPECT_EQ(tokens, repeat_block(block, 1, {7}));
      // The kept copy is not counted as dropped: 4 copies of 10 tokens log 30 dropped and leave 11
      // tokens with the head.
      EXPECT_TRUE(log.contains("batched decode: dropped " + std::to_string((c.copies - 1) * c.b) +
                               " tokens of a repeating " + std::to_string(c.b) + "-token block at the budget stop"))
          << log.dump();
    } else {
      EXPECT_EQ(tokens, before);
    }
  }
}

TEST_F(RepetitionGuard, EnvironmentSwitchIsReadOnce) {
  struct Case {
    const char* value;
    bool guard_on;
  };
  // An empty value and "0" leave the guard on; "1" and "yes" turn it off.
  for (const Case& c : {Case{"1", false}, Case{"0", true}, Case{"", true}, Case{"yes", false}}) {
    SCOPED_TRACE(c.value);
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", c.value, 1);
    internal::repetition_guard_reset_switch();
    // 80 equal tokens exceed the 64 the stop needs, and the 40 below exceed the 32 of the budget
    // trim, so only the switch decides the outcome.
    std::vector<int32_t> tokens(80, 3);
    EXPECT_EQ(stop_on_repetition(tokens, "x", TRANSCRIBE_LOG_WARN), c.guard_on);
    std::vector<int32_t> budget(40, 3);
    trim_repetition_at_budget(budget, "x", TRANSCRIBE_LOG_WARN);
    EXPECT_EQ(budget.size(), c.guard_on ? 1u : 40u);
    // Changing the variable later has no effect until the process-wide switch is re-read.
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", c.guard_on ? "1" : "0", 1);
    std::vector<int32_t> again(80, 3);
    EXPECT_EQ(stop_on_repetition(again, "x", TRANSCRIBE_LOG_WARN), c.guard_on);
  }
}
