// search_dictations against a history database with the desktop application's schema.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "mcp/mcp_fixture.h"
#include "mcp/tool_registry.h"
#include "support/temp_dir.h"

namespace velto::mcp {
namespace {

using testing_support::TempDir;

class DictationTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", fixture::kFixtureZone, 1);
    tzset();
  }
  static void TearDownTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void SetUp() override { fixture::write_history(dir_.path()); }

  std::vector<std::string> texts(const std::string& arguments_json) {
    auto outcome = call_tool(dir_.path(), "search_dictations", json::parse(arguments_json));
    if (!outcome.ok()) return {"ERROR " + outcome.error};
    std::vector<std::string> out;
    for (const auto& d : (*outcome.value)["dictations"]) out.push_back(d["text"]);
    return out;
  }

  TempDir dir_;
};

TEST_F(DictationTool, Searches) {
  const std::string a = "raise prices by 100% next year", b = "raise prices by 1000 next year", c = "Clean text.",
                    d = "logs in C:\\new\\dir", e = "just after midnight on the thirtieth", f = "late on the short day";
  struct Case {
    const char* args;
    std::vector<std::string> texts;
  } cases[] = {
      {"{}", {a, b, c, d, e, f}},
      {R"({"query":"100%"})", {a}},         // % and _ are literal
      {R"({"query":"C:\\new"})", {d}},      // so is the backslash
      {R"({"query":"\\"})", {d}},
      {R"({"query":"UM YOU"})", {c}},       // matched in the raw text, shows the cleaned one
      {R"({"query":"   "})", {a, b, c, d, e, f}},
      {R"({"from":"2026-11-02","to":"2026-11-02"})", {c}},
      // 29 March is 23 hours long: its end is the next local midnight.
      {R"({"to":"2026-03-29"})", {f}},
      {R"({"from":"2026-03-30","to":"2026-03-30"})", {e}},
      {R"({"limit":0})", {a}},
      {R"({"limit":2})", {a, b}},
      {R"({"from":"yesterday"})", {"ERROR from must be a date like 2026-11-03."}},
      {R"({"query":"'); DROP TABLE transcription_history; --"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.args), c.texts) << c.args;
  EXPECT_EQ(texts("{}").size(), 6u) << "the history is never written";
}

TEST_F(DictationTool, TimesAreLocal) {
  auto outcome = call_tool(dir_.path(), "search_dictations", json{{"limit", 1}});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(dump_compact(*outcome.value), R"({"dictations":[{"at":"2026-11-03 10:00 +01:00","text":"raise prices by 100% next year"}]})");
}

TEST(DictationToolFiles, MissingOrForeignDatabase) {
  TempDir empty;
  EXPECT_EQ(call_tool(empty.path(), "search_dictations", json::object()).error, "No dictations yet on this computer.");
  TempDir odd;
  testing_support::write_file(odd.path() / "history.db", std::string(4096, 'z'));
  EXPECT_EQ(call_tool(odd.path(), "search_dictations", json::object()).error, "file is not a database");
}

}  // namespace
}  // namespace velto::mcp
