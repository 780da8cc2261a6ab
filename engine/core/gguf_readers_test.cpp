// Typed metadata readers: absent, read and mistyped keys for each kind of reader.

#include <gtest/gtest.h>

#include <ggml-cpp.h>

#include "engine/core/gguf_readers.h"
#include "engine/core/model.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace transcribe {
namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;

class GgufReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GgufBuilder b;
    b.set_str("s", "text");
    b.set_u32("u", 7);
    b.set_i32("i", -3);
    b.set_f32("f", 1.5f);
    b.set_bool("yes", true);
    b.set_str_array("names", {"en", "de"});
    b.set_i32_array("ints", {4, 5, 6});
    b.set_i32_array("empty_ints", {});
    auto file = dir_.path() / "kv.gguf";
    ASSERT_TRUE(b.write(file));
    gguf_.reset(gguf_init_from_file(file.c_str(), {true, nullptr}));
    ASSERT_TRUE(gguf_);
  }
  const gguf_context* g() const { return gguf_.get(); }

  velto::testing_support::TempDir dir_;
  gguf_context_ptr gguf_;
  LogCapture log_;
};

TEST_F(GgufReadersTest, ProbingReadersAnswerAbsentReadOrWrongType) {
  struct Case {
    const char* reader;
    const char* key;
    int expected;
  };
  std::string s = "untouched";
  int32_t v = 99;
  float f = 9.0f;
  auto call = [&](const Case& c) -> int {
    std::string r = c.reader;
    if (r == "str") return read_kv_str(g(), c.key, &s);
    if (r == "u32") return read_kv_u32(g(), c.key, &v);
    if (r == "f32") return read_kv_f32(g(), c.key, &f);
    return read_kv_int(g(), c.key, &v);
  };
  const Case cases[] = {
      {"str", "s", 1},   {"str", "u", 2},   {"str", "missing", 0}, {"u32", "u", 1}, {"u32", "i", 2},
      {"f32", "f", 1},   {"f32", "u", 2},   {"int", "i", 1},       {"int", "u", 1}, {"int", "f", 2},
      {"int", "nope", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " " + c.key);
    EXPECT_EQ(call(c), c.expected);
  }
  EXPECT_EQ(s, "text");
  EXPECT_EQ(read_kv_u32(g(), "u", &v), 1);
  EXPECT_EQ(v, 7);
  int32_t keep = 11;
  EXPECT_EQ(read_kv_u32(g(), "i", &keep), 2);
  EXPECT_EQ(keep, 11);
  EXPECT_EQ(read_kv_int(g(), "i", &keep), 1);
  EXPECT_EQ(keep, -3);
  EXPECT_TRUE(log_.lines().empty());  // probing never logs
}

TEST_F(GgufReadersTest, ArrayReaders) {
  std::vector<std::string> names = {"old"};
  EXPECT_EQ(read_kv_str_array(g(), "ints", &names), 2);
  EXPECT_EQ(names, std::vector<std::string>{"old"});
  EXPECT_EQ(read_kv_str_array(g(), "names", &names), 1);
  EXPECT_EQ(names, (std::vector<std::string>{"en", "de"}));
  std::vector<int32_t> ints = {1};
  EXPECT_EQ(read_kv_i32_array(g(), "names", &ints), 2);
  EXPECT_EQ(ints, std::vector<int32_t>{1});
  EXPECT_EQ(read_kv_i32_array(g(), "absent", &ints), 0);
  EXPECT_EQ(read_kv_i32_array(g(), "ints", &ints), 1);
  EXPECT_EQ(ints, (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ(read_kv_i32_array(g(), "empty_ints", &ints), 1);
  EXPECT_TRUE(ints.empty());
}

TEST_F(GgufReadersTest, RequiredAndOptionalReaders) {
  int32_t u = 0;
  EXPECT_EQ(require_kv_u32(g(), "u", "fam", &u), TRANSCRIBE_OK);
  EXPECT_EQ(u, 7);
  EXPECT_EQ(require_kv_u32(g(), "absent", "fam", &u), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("fam: required KV \"absent\" missing or wrong type", TRANSCRIBE_LOG_ERROR));
  float f = 0;
  EXPECT_EQ(require_kv_f32(g(), "u", "fam", &f), TRANSCRIBE_ERR_GGUF_LOAD);
  std::string s;
  EXPECT_EQ(require_kv_str(g(), "s", "fam", &s), TRANSCRIBE_OK);
  EXPECT_EQ(s, "text");

  log_.clear();
  int32_t i = 0;
  EXPECT_EQ(optional_kv_i32(g(), "absent", "fam", 42, &i), TRANSCRIBE_OK);
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(optional_kv_i32(g(), "u", "fam", 42, &i), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("fam: optional KV \"u\" has wrong type", TRANSCRIBE_LOG_ERROR));
  EXPECT_EQ(optional_kv_i32(g(), "i", "fam", 42, &i), TRANSCRIBE_OK);
  EXPECT_EQ(i, -3);
  bool yes = false;
  EXPECT_EQ(optional_kv_bool(g(), "yes", "fam", false, &yes), TRANSCRIBE_OK);
  EXPECT_TRUE(yes);
  EXPECT_EQ(optional_kv_bool(g(), "s", "fam", false, &yes), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(optional_kv_str(g(), "absent", "fam", "dflt", &s), TRANSCRIBE_OK);
  EXPECT_EQ(s, "dflt");
}

TEST_F(GgufReadersTest, LanguageListsStayWhenALaterKeyIsBad) {
  struct Model : transcribe_model {};
  Model model;
  model.set_languages({"xx"});
  GgufBuilder b;
  b.set_str_array("general.languages", {"en"});
  b.set_i32_array("stt.translation.pairs", {1});
  auto file = dir_.path() / "bad.gguf";
  ASSERT_TRUE(b.write(file));
  gguf_context_ptr bad(gguf_init_from_file(file.c_str(), {true, nullptr}));
  EXPECT_EQ(read_language_lists(bad.get(), &model), TRANSCRIBE_ERR_GGUF_LOAD);
  ASSERT_EQ(model.capabilities.n_languages, 1);
  EXPECT_STREQ(model.capabilities.languages[0], "xx");
  EXPECT_EQ(read_language_lists(nullptr, &model), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  EXPECT_EQ(read_language_lists(g(), &model), TRANSCRIBE_OK);  // no list keys: unchanged
  EXPECT_STREQ(model.capabilities.languages[0], "xx");
  transcribe_capabilities caps{};
  EXPECT_EQ(read_capability_flags(nullptr, &caps), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace transcribe
