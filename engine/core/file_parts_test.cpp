// The numbered parts a file's counts promise, checked against the tensors the file lists.

#include <gtest/gtest.h>

#include <ggml-cpp.h>

#include "engine/core/file_parts.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace transcribe {
namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;

TEST(FileParts, PartNumbersAreReadAsTheLoadersWriteThem) {
  struct Case {
    const char* name;
    const char* prefix;
    int64_t number;
  };
  // The long number has 19 digits, one more than the 18 that part_number accepts.
  // "enc.encoders0.0.w" already fails on the prefix, which wants a dot where the name has a 0.
  // "enc.blocks.3." passes because nothing is required after the second dot.
  const Case cases[] = {
      {"enc.blocks.0.ff1.weight", "enc.blocks.", 0},
      {"enc.blocks.17.ff1.weight", "enc.blocks.", 17},
      {"enc.blocks.16777214.norm", "enc.blocks.", 16777214},
      {"enc.blocks.3.", "enc.blocks.", 3},
      // Not a part of the prefix: another prefix, no number, no dot after it, a leading zero, a
      // sign, or more digits than any count.
      {"sortformer.enc.blocks.3.x", "enc.blocks.", -1},
      {"enc.blocks.x.weight", "enc.blocks.", -1},
      {"enc.blocks.3", "enc.blocks.", -1},
      {"enc.blocks.3x.weight", "enc.blocks.", -1},
      {"enc.blocks.04.weight", "enc.blocks.", -1},
      {"enc.blocks.-1.weight", "enc.blocks.", -1},
      {"enc.blocks.1234567890123456789.w", "enc.blocks.", -1},
      {"enc.blocks.", "enc.blocks.", -1},
      {"enc.encoders0.0.w", "enc.encoders.", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(part_number(c.name, c.prefix), c.number);
  }
}

// SetUp writes a real file and reads it back, so the checks run on a tensor list that went through
// the gguf reader. The log capture lives as long as the test, so lines pile up in it until they
// are cleared.
class FilePartsTest : public ::testing::Test {
 protected:
  // A file of blocks 0, 1 and 3 (two tensors each) and one part 0 of another prefix.
  void SetUp() override {
    GgufBuilder b;
    // Number 2 is left out to make the gap that the tests look for. With two tensors per block and
    // the decoder's one, the file lists 7 tensors.
    for (int i : {0, 1, 3}) {
      b.add_tensor("enc.blocks." + std::to_string(i) + ".w", GGML_TYPE_F32, {1});
      b.add_tensor("enc.blocks." + std::to_string(i) + ".b", GGML_TYPE_F32, {1});
    }
    b.add_tensor("dec.layers.0.w", GGML_TYPE_F32, {1});
    const auto file = dir_.path() / "parts.gguf";
    ASSERT_TRUE(b.write(file));
    // The first field is no_alloc and the second the ggml context to fill: with true and null only
    // the descriptions are read, which is all check_parts_held needs.
    gguf_.reset(gguf_init_from_file(file.c_str(), {true, nullptr}));
    ASSERT_TRUE(gguf_);
  }

  velto::testing_support::TempDir dir_;
  gguf_context_ptr gguf_;
  LogCapture log_;
};

TEST_F(FilePartsTest, EveryPartACountPromisesMustBeInTheFile) {
  struct Case {
    const char* what;
    std::vector<PartCount> parts;
    const char* message;  // null: accepted
  };
  // With 7 tensors the table of held parts has at most 8 entries, so INT64_MAX is cut to 8; blocks
  // 0, 1 and 3 are marked and 2 is reported. The message still prints the full count. In the last
  // row the first entry passes, which shows that later entries are checked too.
  const Case cases[] = {
      {"the parts held", {{"enc.blocks.", "enc.n", 2}, {"dec.layers.", "dec.n", 1}}, nullptr},
      {"no part promised", {{"enc.blocks.", "enc.n", 0}, {"mid.layers.", "mid.n", 0}}, nullptr},
      {"a count of unknown parts", {{"mid.layers.", "mid.n", -1}}, nullptr},
      {"a gap",
       {{"enc.blocks.", "enc.n", 4}},
       "fam: \"enc.n\" counts 4 parts \"enc.blocks.<n>.\", and the file holds none numbered 2"},
      {"one past the last",
       {{"dec.layers.", "dec.n", 2}},
       "fam: \"dec.n\" counts 2 parts \"dec.layers.<n>.\", and the file holds none numbered 1"},
      // Far more than the file has tensors: the first part missing is still named.
      {"2^24 - 1 layers",
       {{"dec.layers.", "dec.n", 16777215}},
       "fam: \"dec.n\" counts 16777215 parts \"dec.layers.<n>.\", and the file holds none numbered 1"},
      {"the largest count",
       {{"enc.blocks.", "enc.n", INT64_MAX}},
       "counts 9223372036854775807 parts \"enc.blocks.<n>.\", and the file holds none numbered 2"},
      {"a prefix the file lacks",
       {{"enc.blocks.", "enc.n", 2}, {"mid.layers.", "mid.n", 1}},
       "fam: \"mid.n\" counts 1 parts \"mid.layers.<n>.\", and the file holds none numbered 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One capture serves all rows; without this an error from an earlier row would fail the next
    // accepted one.
    log_.clear();
    EXPECT_EQ(check_parts_held(gguf_.get(), "fam", c.parts),
              c.message == nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
    } else {
      EXPECT_TRUE(log_.dump().empty()) << log_.dump();
    }
  }
  // A null file is refused before the counts are looked at.
  EXPECT_EQ(check_parts_held(nullptr, "fam", {{"enc.blocks.", "enc.n", 1}}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace transcribe
