/*
 * Tests the language code lookup, the choice of OpenCC configuration and the conversions
 * themselves. The conversion cases run through the process-wide converters and need OpenCC's own
 * configuration files to be found. The failure case builds its own ConverterSet, so a converter
 * that cannot be opened does not stay behind for the other tests.
 */
#include "chinese_script/chinese_script.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace velto::chinese_script {
namespace {

using settings::ChineseScript;

// The part before the separator must match as a whole: "zho" is not taken for "zh", and "-zh" has
// nothing before its separator.
TEST(ChineseVariantTest, PrimarySubtagDecides) {
  struct Case {
    const char* code;
    std::optional<ChineseVariant> want;
  };
  const Case cases[] = {
      {"zh", ChineseVariant::Mandarin},     {"zh-Hant", ChineseVariant::Mandarin},
      {"ZH_tw", ChineseVariant::Mandarin},  {"yue", ChineseVariant::Cantonese},
      {"yue-HK", ChineseVariant::Cantonese}, {"ja", std::nullopt},
      {"", std::nullopt},                   {"zho", std::nullopt},
      {"cmn", std::nullopt},                {"-zh", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chinese_variant_for_language(c.code), c.want) << c.code;
}

TEST(ChineseConvertTest, BothDirectionsWithRegionalStandards) {
  struct Case {
    const char* input;
    bool cantonese;
    ChineseScript script;
    const char* want;
  };
  // Towards Traditional only the characters change: 软件 becomes 軟件, not the Taiwan word 軟體. Towards
  // Simplified 軟體 does become 软件, so the two Mandarin directions are not exact inverses.
  const Case cases[] = {
      // Mandarin to traditional uses Taiwan forms (裡), Cantonese uses Hong Kong forms (裏).
      {"这里的软件", false, ChineseScript::Traditional, "這裡的軟件"},
      {"这里", true, ChineseScript::Traditional, "這裏"},
      // Taiwan phrases become mainland phrases only on the Mandarin path (tw2sp).
      {"這裡的軟體", false, ChineseScript::Simplified, "这里的软件"},
      {"這裏", true, ChineseScript::Simplified, "这里"},
      // Already in the target script.
      {"这里", false, ChineseScript::Simplified, "这里"},
      {"這裡", false, ChineseScript::Traditional, "這裡"},
      // As transcribed never converts.
      {"这里", false, ChineseScript::AsTranscribed, "这里"},
      {"這裡", true, ChineseScript::AsTranscribed, "這裡"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert_chinese_script(c.input, c.cantonese, c.script), c.want)
        << c.input << " cantonese=" << c.cantonese << " script=" << static_cast<int>(c.script);
}

// In the first case E8 BF are the first two bytes of a three-byte character. Together they become
// a single U+FFFD, written EF BF BD, and the text before them is still converted.
TEST(ChineseConvertTest, IllFormedInputAndEmbeddedNul) {
  // A truncated sequence at the end, and a stray continuation byte inside.
  EXPECT_EQ(convert_chinese_script(std::string("这里\xE8\xBF"), false, ChineseScript::Traditional), "這裡\xEF\xBF\xBD");
  EXPECT_EQ(convert_chinese_script(std::string("这\x80里"), false, ChineseScript::Traditional), "這\xEF\xBF\xBD裡");
  // The length is given because the text would otherwise end at the NUL: two characters of three
  // bytes, the NUL, and two more make 13. Both sides of the NUL must come out converted.
  EXPECT_EQ(convert_chinese_script(std::string("这里\0软件", 13), false, ChineseScript::Traditional),
            std::string("這裡\0軟件", 13));
  EXPECT_EQ(convert_chinese_script("", false, ChineseScript::Traditional), "");
}

TEST(ChineseConvertTest, ConfigTable) {
  EXPECT_EQ(opencc_config_for(ChineseScript::Simplified, false), "tw2sp");
  EXPECT_EQ(opencc_config_for(ChineseScript::Simplified, true), "hk2s");
  EXPECT_EQ(opencc_config_for(ChineseScript::Traditional, false), "s2tw");
  EXPECT_EQ(opencc_config_for(ChineseScript::Traditional, true), "s2hk");
}

TEST(ChineseConvertTest, FailedConverterLogsOnceAndKeepsText) {
  testing_support::LogCapture logs;
  // A plain int is enough: the resolver runs only inside the slot's call_once, and the count is
  // read after all threads have joined.
  int opened = 0;
  ConverterSet set([&](std::string_view) {
    ++opened;
    return std::string("/nonexistent/velto-no-such-config.json");
  });
  std::vector<std::thread> threads;
  // The four threads compete for the same slot. One of them makes the failing attempt, and all
  // must get their text back unchanged.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { EXPECT_EQ(set.convert("这里", false, ChineseScript::Traditional), "这里"); });
  for (auto& t : threads) t.join();
  // A later call finds the slot already marked as failed; a second attempt would raise `opened` to
  // 2.
  EXPECT_EQ(set.convert("这里", false, ChineseScript::Traditional), "这里");
  EXPECT_EQ(opened, 1);
  int failures = 0;
  // Only the fixed start and end of the message are compared, since the middle is OpenCC's own
  // error text.
  for (const auto& m : logs.messages())
    if (m.find("Failed to initialize OpenCC converter: ") == 0 &&
        m.find(". Keeping the original script.") != std::string::npos)
      ++failures;
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace velto::chinese_script
