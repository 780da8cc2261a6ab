/*
 * Checks the flag rule through a table of raw values and expected verdicts, without touching the
 * process environment or the cached answer.
 */
#include "settings/updater_flag.h"

#include <gtest/gtest.h>

namespace velto::settings {
namespace {

TEST(DisableUpdaterFlag, ValuesByTheRule) {
  // The no-break and ideographic spaces around "no" prove that trimming goes beyond ASCII; "nope"
  // proves that whole words are compared.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},       {"", false},      {"   ", false},         {" False ", false},
      {"0", false},                {"NO", false},    {"Off", false},        {"\xC2\xA0no\xE3\x80\x80", false},
      {"2", true},                 {"1", true},      {"true", true},        {"yes", true},
      {"nope", true},              {"\xff", false},  {"f\xC3\xA4lse", true},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(read_disable_updater_flag(value), expected) << (value ? "\"" + *value + "\"" : "unset");
}

}  // namespace
}  // namespace velto::settings
