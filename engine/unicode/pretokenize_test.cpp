/*
 * Checks the splitters against tables of texts and expected words, then against properties that
 * hold for any valid text. Byte-level output first goes through plain, which undoes the alphabet
 * mapping, so the tables can hold ordinary bytes. The remaining tests call the two case patterns
 * directly, join the words back into the input, and feed in text that must throw.
 */
#include "engine/unicode/pretokenize.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/unicode/unicode.h"

namespace transcribe::unicode {
namespace {

using Words = std::vector<std::string>;
using Splitter = Words (*)(std::string_view);

// Turns byte-level words back into their plain bytes so that the cases stay readable.
Words plain(const Words& byte_level) {
  Words out;
  for (const std::string& w : byte_level) {
    std::string bytes;
    // Walks the word one alphabet character at a time. The sequence length is at least 1 even for
    // a stray byte, so the loop always ends.
    for (std::size_t pos = 0; pos < w.size();) {
      const std::size_t len = static_cast<std::size_t>(utf8_sequence_length(static_cast<uint8_t>(w[pos])));
      const int b = byte_level_decode_unit(w.substr(pos, len));
      // A non-fatal check: after a failure b is -1, a wrong byte is appended and the comparison in
      // the caller most likely fails as well, with the splitter's name.
      EXPECT_GE(b, 0) << "not in the byte-level alphabet: " << w;
      bytes.push_back(static_cast<char>(b));
      pos += len;
    }
    out.push_back(bytes);
  }
  return out;
}

struct SplitCase {
  std::string text;
  Words words;
};

void check(const char* name, Splitter split, bool byte_level, const std::vector<SplitCase>& cases) {
  for (const SplitCase& c : cases) {
    // Raw splitters must skip plain, because their words hold ordinary UTF-8 and a literal space
    // is not in the byte-level alphabet.
    const Words got = byte_level ? plain(split(c.text)) : split(c.text);
    EXPECT_EQ(got, c.words) << name << " on \"" << c.text << "\"";
  }
}

// The trailing blanks cover separate exits: "a " ends through the check for a space with nothing
// after it, "a  " through the whitespace rule, which keeps both blanks as no text follows.
TEST(Pretokenize, Qwen2) {
  check("qwen2", split_qwen2, true,
        {
            {"", {}},
            {"Hello world", {"Hello", " world"}},
            {"I'M", {"I", "'M"}},
            {"we'll they're it's", {"we", "'ll", " they", "'re", " it", "'s"}},
            {"12345", {"1", "2", "3", "4", "5"}},
            {"!!\n", {"!!\n"}},
            {"a   b", {"a", "  ", " b"}},
            {"a  ", {"a", "  "}},
            {"a ", {"a", " "}},
            {" ", {" "}},
            {"hi, there", {"hi", ",", " there"}},
            {"x \t\ny", {"x", " \t\n", "y"}},
            {"\r\nabc", {"\r\n", "abc"}},
            {"$5", {"$", "5"}},
            {" ...", {" ..."}},
            {"caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", " na\xC3\xAFve"}},
            {"\xE4\xBD\xA0\xE5\xA5\xBD", {"\xE4\xBD\xA0\xE5\xA5\xBD"}},
        });
}

// Repeats inputs from the qwen2 table where the two settings differ, "12345" and "!!\n", beside
// some where both must agree.
TEST(Pretokenize, Granite) {
  check("granite", split_granite, true,
        {
            {"12345", {"123", "45"}},
            {"1234567", {"123", "456", "7"}},
            {"a12", {"a", "12"}},
            {"!!\n", {"!!", "\n"}},
            {"a   b", {"a", "  ", " b"}},
            {"I'M here", {"I", "'M", " here"}},
        });
}

TEST(Pretokenize, Gpt2) {
  check("gpt2", split_gpt2, true,
        {
            {"", {}},
            {"I'M", {"I", "'", "M"}},
            {"I'm", {"I", "'m"}},
            {"12345", {"12345"}},
            {"a   b", {"a", " ", " ", " b"}},
            {"a  ", {"a", "  "}},
            {"Hello, world! 42", {"Hello", ",", " world", "!", " 42"}},
            {"a\n\nb", {"a", "\n", "\n", "b"}},
            {" !?", {" !?"}},
            {"you've", {"you", "'ve"}},
        });
}

TEST(Pretokenize, RawGpt2KeepsPlainUtf8) {
  check("raw gpt2", split_raw_gpt2, false,
        {
            {"a   b", {"a", " ", " ", " b"}},
            {"caf\xC3\xA9 ok", {"caf\xC3\xA9", " ok"}},
        });
  // Multi-byte characters show that both variants cut at the same places and differ only in how
  // the bytes are spelled.
  const std::string text = "Grüße, 世界! x  y";
  EXPECT_EQ(plain(split_gpt2(text)), split_raw_gpt2(text));
}

TEST(Pretokenize, Tekken) {
  // The É case is written as two adjacent literals because a hex escape takes as many hex digits
  // as follow, and the C of "COLE" would be read as part of it.
  check("tekken", split_tekken, true,
        {
            {"Hello", {"Hello"}},
            {"HELLOworld", {"HELLOworld"}},
            {"HELLO", {"HELLO"}},
            {"\xC3\x89"
             "COLE",
             {"\xC3\x89", "COLE"}},
            {"Hello World", {"Hello", " World"}},
            {"helloWorld", {"hello", "World"}},
            {"a   b", {"a", "  ", " b"}},
            {"12345", {"1", "2", "3", "4", "5"}},
            {"I'M", {"I", "'M"}},
            {"a/b", {"a", "/b"}},
            {"!!/\n", {"!!/\n"}},
            {" ...x", {" ...", "x"}},
        });
}

TEST(Pretokenize, TekkenCasePatterns) {
  // Positions: A 0, B 1, c 2, space 3, d 4, E 5. From 0 both patterns take "ABc" and end at 3; at
  // 5 the tail pattern finds no lower character, while the head pattern accepts E alone and ends
  // at 6.
  const std::vector<uint32_t> cps = utf8_to_codepoints("ABc dE");
  EXPECT_EQ(tekken_match_case_tail(cps.data(), cps.size(), 0), 3u);
  EXPECT_EQ(tekken_match_case_head(cps.data(), cps.size(), 0), 3u);
  EXPECT_EQ(tekken_match_case_tail(cps.data(), cps.size(), 3), 0u);
  EXPECT_EQ(tekken_match_case_head(cps.data(), cps.size(), 4), 0u);
  EXPECT_EQ(tekken_match_case_tail(cps.data(), cps.size(), 5), 0u);  // lone capital
  EXPECT_EQ(tekken_match_case_head(cps.data(), cps.size(), 5), 6u);
}

// Every splitter must cover the text exactly: the words joined give the text back.
TEST(Pretokenize, WordsReassembleTheText) {
  // The texts mix line-break runs, non-ASCII letters and digits, characters above U+FFFF, control
  // characters and non-ASCII blanks, so that the fallback branches also have to account for each
  // code point.
  const std::string texts[] = {
      "The quick brown fox's 1234 jumps!!\n\n  over\tthe lazy dog's back...  ",
      "Ünïcödé ЖЖЖ ελληνικά 中文字符 123 ٤٥٦ 🙂🙂 ' 're \r\n\r\n end",
      "\x01\x02 \x7F\xC2\xA0\xC2\xA0x  \xE3\x80\x80y"};
  const std::pair<const char*, Splitter> splitters[] = {
      {"qwen2", split_qwen2}, {"granite", split_granite}, {"tekken", split_tekken}, {"gpt2", split_gpt2}};
  for (const std::string& text : texts) {
    for (const auto& [name, split] : splitters) {
      std::string joined;
      for (const std::string& w : plain(split(text))) {
        EXPECT_FALSE(w.empty()) << name;
        joined += w;
      }
      EXPECT_EQ(joined, text) << name;
    }
    std::string joined;
    for (const std::string& w : split_raw_gpt2(text)) joined += w;
    EXPECT_EQ(joined, text);
  }
}

TEST(Pretokenize, MalformedTextRaises) {
  const Splitter splitters[] = {split_qwen2, split_granite, split_tekken, split_gpt2, split_raw_gpt2};
  for (Splitter split : splitters) {
    // A continuation byte in lead position, then a two-byte lead with nothing after it.
    EXPECT_THROW(split("ok \x80"), std::invalid_argument);
    EXPECT_THROW(split("ok \xC3"), std::invalid_argument);
  }
  // Decodes, but cannot be written back.
  try {
    // These bytes decode to 0x1FFFFF, which has no category and becomes a word through the
    // whitespace rule's fallback. The error arises only in build_words, and the message check
    // tells it from a decoding error.
    split_qwen2("a\xF7\xBF\xBF\xBF");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
  }
}

}  // namespace
}  // namespace transcribe::unicode
