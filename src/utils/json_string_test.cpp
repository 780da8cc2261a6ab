/*
 * Pins the writer's output byte for byte, then reads it back with a separate parser, and checks
 * the nesting and refusal scans on both sides of their limits. The exact tables catch changes of
 * spelling that a parser would accept; the round trip catches literals that no parser would read.
 */
#include "utils/json_string.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "utils/utf8.h"

namespace velto {
namespace {

std::string json_literal(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// The ill-formed rows differ in how many bytes one U+FFFD stands for. E2 82 is the start of a
// well-formed sequence, so both bytes become one replacement; A0 cannot follow ED, so ED A0 80
// becomes three.
TEST(JsonString, EscapesTable) {
  struct {
    std::string in, out;
  } table[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a/b", R"("a/b")"},                       // the solidus needs no escape
      {"\x7F", "\"\x7F\""},                      // DEL is not a JSON control character
      {"\x1F\x20", R"("\u001f ")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},      // U+2028 is legal inside a JSON string
      // Ill-formed bytes: one U+FFFD per maximal subpart.
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
      {"\xE2\x82\"", "\"\xEF\xBF\xBD\\\"\""},    // an ASCII byte ends the subpart and is still escaped
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : table) EXPECT_EQ(json_literal(c.in), c.out) << c.in;
}

TEST(JsonString, EveryControlCharacter) {
  for (int c = 0; c < 0x20; ++c) {
    std::string expected;
    switch (c) {
      case '\b': expected = R"("\b")"; break;
      case '\t': expected = R"("\t")"; break;
      case '\n': expected = R"("\n")"; break;
      case '\f': expected = R"("\f")"; break;
      case '\r': expected = R"("\r")"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        expected = std::string("\"\\u00") + kHex[c >> 4] + kHex[c & 0xF] + "\"";
      }
    }
    // Building the input from a count and a character keeps the NUL of c = 0, which a C string
    // would drop.
    EXPECT_EQ(json_literal(std::string(1, static_cast<char>(c))), expected) << "control " << c;
  }
}

TEST(JsonString, AppendsAfterExistingText) {
  std::string out = "{\"k\":";
  append_json_string(out, "v");
  EXPECT_EQ(out, R"({"k":"v")");
}

// Whatever the bytes, a JSON parser reads back the lossy UTF-8 of the input.
TEST(JsonString, ParsesBackToTheLossyText) {
  // In ascending order no lead byte is followed by a byte that continues it (C2 is followed by
  // C3), so each byte from 0x80 up is ill-formed here.
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
  const std::string inputs[] = {
      all_bytes,
      std::string("nul\0inside", 10),
      "\"\\\b\f\n\r\t\x01\x1F",
      "mixed \xF0\x9F\x98 \xC3\xA9\xED\xBF\xBF\xF4\x90\x80\x80 end",
  };
  for (const auto& in : inputs) {
    // parse throws on malformed text, so a broken literal fails the test before the comparison.
    auto parsed = nlohmann::json::parse(json_literal(in));
    EXPECT_EQ(parsed.get<std::string>(), utf8_lossy(in)) << in;
  }
}

TEST(JsonNesting, CountsOpenContainersOutsideStrings) {
  struct Case {
    const char* text;
    int max_depth;
    bool deeper;
  };
  // The sibling row moves between depths 1 and 2 and never reaches 3, while the object row reaches
  // 3 at its inner '[' and exceeds its limit of 2.
  const Case cases[] = {
      {"[]", 0, true},
      {"[]", 1, false},
      {R"(["a", "b"])", 1, false},
      {R"([["a"]])", 1, true},
      {R"([[], [], {}])", 2, false},  // siblings do not add up
      {R"({"a": {"b": [1]}})", 2, true},
      {R"(["[[[[", "{{{{"])", 1, false},       // brackets inside strings
      {R"(["\"[[[[", "\\", "x"])", 1, false},  // escaped quotes and backslashes
      {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nests_deeper_than(c.text, c.max_depth), c.deeper) << c.text;
  // Unclosed brackets are enough, because the scan counts depth without checking the grammar. The
  // 129th '[' is the first to exceed 128.
  EXPECT_TRUE(json_nests_deeper_than(std::string(200, '[') , 128));
  EXPECT_FALSE(json_nests_deeper_than(std::string(128, '[') , 128));
}

TEST(JsonRefused, NulBytesAndDeepNesting) {
  using namespace std::string_literals;
  // The text is a std::string, and the rows with a NUL use the s suffix, because a const char*
  // would end at the NUL and hide the junk after it.
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {R"({"id":1})", false},
      {"{\"id\":1}\0junk"s, true},
      {"{\"a\":\"x\0y\"}"s, true},
      {"\0"s, true},
      {std::string(129, '[') + std::string(129, ']'), true},
      {std::string(128, '[') + std::string(128, ']'), false},
  };
  // The message shows only the first 20 bytes, which keeps the 258-byte nesting row readable.
  for (const auto& c : cases) EXPECT_EQ(json_text_refused(c.text, 128), c.refused) << c.text.substr(0, 20);
}

}  // namespace
}  // namespace velto
