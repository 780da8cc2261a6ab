#include "utils/json_repair.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace velto {
namespace {

// Each offending value is replaced where it stands; the rest of the text is kept byte for byte,
// and what comes out reads as JSON.
TEST(JsonRepair, ReplacesOnlyTheValuesTheReaderRefuses) {
  const std::string digits400 = "1" + std::string(400, '0');
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: no repair needed
    size_t numbers, texts;
  } cases[] = {
      {R"({"a": 1e400, "b": [2, 3.5]})", R"({"a": null, "b": [2, 3.5]})", 1, 0},
      {R"([-1E+400,1e308,-2e400])", R"([null,1e308,null])", 2, 0},
      {"{\"big\":" + digits400 + "}", R"({"big":null})", 1, 0},
      {"[" + digits400 + ".5e-3]", "[null]", 1, 0},
      // Too small for a double reads as zero; grammar errors are the reader's to refuse.
      {R"([1e-400, 0.000001, 12345678901234567890123])", std::nullopt, 0, 0},
      {R"({"a": 01, "b": 1e, "c": --1})", std::nullopt, 0, 0},
      // Inside strings numbers are text.
      {R"({"a": "1e400"})", std::nullopt, 0, 0},
      {"{\"a\":\"x\xFFy\"}", "{\"a\":\"x\xEF\xBF\xBDy\"}", 0, 1},
      {"{\"k\xC0\xAF\":1, \"ok\":\"caf\xC3\xA9\"}", "{\"k\xEF\xBF\xBD\xEF\xBF\xBD\":1, \"ok\":\"caf\xC3\xA9\"}", 0, 1},
      {"[\"q\\\"\xE2\x82\", \"\\\\\xFF\"]", "[\"q\\\"\xEF\xBF\xBD\", \"\\\\\xEF\xBF\xBD\"]", 0, 2},
      {R"(["\ud800x", "\udc00", "\ud83d\ude00", "\ud800\u0041"])",
       R"(["\ufffdx", "\ufffd", "\ud83d\ude00", "\ufffd\u0041"])", 0, 3},
      {"{\"n\": 1e999, \"t\": \"\xFF\"}", "{\"n\": null, \"t\": \"\xEF\xBF\xBD\"}", 1, 1},
  };
  for (const auto& c : cases) {
    auto r = repair_json_text(c.in);
    ASSERT_EQ(r.has_value(), c.out.has_value()) << c.in;
    if (!r) continue;
    EXPECT_EQ(r->text, *c.out) << c.in;
    EXPECT_EQ(r->numbers, c.numbers) << c.in;
    EXPECT_EQ(r->texts, c.texts) << c.in;
    EXPECT_TRUE(nlohmann::json::accept(r->text)) << r->text;
  }
}

TEST(JsonRepair, OptionsChooseWhatIsRepaired) {
  const std::string in = "[\"\xFF\", 1e400]";
  auto numbers = repair_json_text(in, {.numbers = true, .texts = false});
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->text, "[\"\xFF\", null]");
  auto texts = repair_json_text(in, {.numbers = false, .texts = true});
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->text, "[\"\xEF\xBF\xBD\", 1e400]");
  EXPECT_FALSE(repair_json_text("[1e400]", {.numbers = false, .texts = true}));
}

TEST(JsonRepair, TopLevelNumberTextIsTheMembersOwnSpelling) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"id": 1e400, "method": "ping"})", "1e400"},
      {R"({"method":"ping","id":2.50})", "2.50"},
      {R"({"id":1,"id":-3E1})", "-3E1"},  // the last member wins, as in the parsed object
      {R"({"\u0069d":7e0})", "7e0"},
      {R"({"id":"1e400"})", std::nullopt},
      {R"({"id":1,"id":"x"})", std::nullopt},
      {R"({"params":{"id":5},"x":[{"id":6}]})", std::nullopt},
      {R"({"id":[1],"a":2})", std::nullopt},
      {R"({"a":{"b":"}"},"id":4})", "4"},
      {R"([{"id":1}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(top_level_number_text(c.text, "id"), c.id) << c.text;
}

}  // namespace
}  // namespace velto
