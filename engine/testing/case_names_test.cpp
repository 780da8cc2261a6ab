/*
 * Checks case_name against fixed pairs, among them trimmed ends, an empty description and letters
 * outside ASCII: in UTF-8 the four bytes of "-à-" still give a single underscore.
 */
#include "engine/testing/case_names.h"

#include <gtest/gtest.h>

namespace {

TEST(CaseNames, KeepLettersAndDigitsAndJoinTheRestWithOneUnderscore) {
  const struct {
    const char* what;
    const char* name;
  } cases[] = {
      {"model's own", "model_s_own"},
      {"62.5 ms rounds halves away from zero", "62_5_ms_rounds_halves_away_from_zero"},
      {"  leading and trailing  ", "leading_and_trailing"},
      {"preset 2 with a FIFO override", "preset_2_with_a_FIFO_override"},
      {"tête-à-tête", "t_te_t_te"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(velto::engine_testing::case_name(c.what), c.name) << c.what;
}

}  // namespace
