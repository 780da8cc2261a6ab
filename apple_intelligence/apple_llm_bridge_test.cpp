/*
 * Checks the failing request path from call to release, and the word limiter on its edge cases.
 */
#include "apple_intelligence/apple_llm_bridge.h"

#include <gtest/gtest.h>

namespace velto::apple_intelligence {
namespace {

TEST(AppleBridgeTest, ReportsUnavailableAndFailsRequests) {
  EXPECT_EQ(is_apple_intelligence_available(), 0);
  AppleLLMResponse* r = process_text_with_system_prompt_apple("Clean this up.", "um hello", 100);
  // ASSERT rather than EXPECT, because the lines below dereference the record.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->success, 0);
  EXPECT_EQ(r->response, nullptr);
  ASSERT_NE(r->error_message, nullptr);
  EXPECT_STREQ(r->error_message, "Apple Intelligence requires macOS 26 or newer.");
  free_apple_llm_response(r);
  free_apple_llm_response(nullptr);
}

TEST(AppleBridgeTest, WordLimit) {
  struct Case {
    const char* answer;
    int32_t limit;
    const char* want;
  };
  // The first answer has four words, so it is cut and re-joined with single spaces; the second has
  // two, under its limit of 3, and keeps its double space.
  const Case cases[] = {
      {"one  two three\nfour", 3, "one two three"},
      {"one  two", 3, "one  two"},
      {"a b c d", 0, "a b c d"},
      {"a b c d", -5, "a b c d"},
      {"", 2, ""},
      {"  lead trail  ", 1, "lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_words(c.answer, c.limit), c.want) << c.answer << " / " << c.limit;
}

}  // namespace
}  // namespace velto::apple_intelligence
