/*
 * Checks the header reader against byte strings built by hand, including broken ones that a
 * regular writer would not produce. A table pairs each header with the metadata expected from it;
 * every row is written to a temporary file and read back through read_gguf_metadata. Separate
 * tests cover the 16 MiB limit and the list of recognised architectures.
 */
#include "managers/model/gguf_metadata.h"

#include <gtest/gtest.h>

#include "managers/model/testing/gguf_bytes.h"
#include "support/temp_dir.h"

namespace velto::models {
namespace {

using testing::GgufBytes;

// The raw bytes of the numbers in host order, which matches the file on little-endian machines. It
// serves as the body of an array of type 4 (U32).
std::string u32s(std::vector<uint32_t> v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4); }

TEST(GgufMetadataTest, HeaderTable) {
  velto::testing_support::TempDir tmp;
  std::string big_strings;
  {
    // 5,000 strings of 30 bytes: an unrelated key running far past the first 64 KiB.
    GgufBytes b(0);
    // The reader expects an 8-byte length before each string, so 5,000 strings of 30 bytes make
    // 5,000 * 38 = 190,000 bytes.
    for (int i = 0; i < 5000; ++i) b.s(std::string(30, 't'));
    // The first 24 bytes are the file header: magic 4, version 4, tensor count 8, pair count 8.
    // Without them only the array elements remain, ready to be placed under another key.
    big_strings = b.str_bytes().substr(24);
  }
  // The default value, with unknown_architecture true, is also what every unreadable header gives.
  GgufMetadata empty;
  struct Case {
    std::string name;
    std::string bytes;
    GgufMetadata expect;
  };
  GgufMetadata parakeet;
  parakeet.architecture = "parakeet";
  parakeet.name = "Parakeet";
  parakeet.unknown_architecture = false;
  // unknown_architecture stays true here although the name itself is reported.
  GgufMetadata llama;
  llama.architecture = "llama";
  GgufMetadata langs;
  langs.languages = std::vector<std::string>{"en", "de"};
  langs.streaming = true;
  // An empty vector is not the same as nullopt: the key was present and held no elements.
  GgufMetadata no_langs;
  no_langs.languages = std::vector<std::string>{};
  // Needs three attempts: windows of 65,536 and 131,072 bytes both end inside the 190,000 bytes of
  // strings, and 262,144 holds the whole file.
  GgufMetadata far;
  far.architecture = "whisper";
  far.unknown_architecture = false;
  far.languages = std::vector<std::string>{"en"};
  // Both pairs are read because fewer than seven distinct keys were stored, so the second value
  // replaces the first.
  GgufMetadata last_wins;
  last_wins.name = "second";
  // The order of the rows matters, as one is adjusted by its index after the table. Strings
  // holding a NUL are given an explicit length, since building them from a plain literal would
  // stop at the NUL and drop the part under test.
  std::vector<Case> cases = {
      {"architecture and name",
       GgufBytes(3)
           .str("general.architecture", "parakeet")
           .str("general.name", "Parakeet")
           .scalar<uint32_t>("x.count", 4, 7)
           .str_bytes(),
       parakeet},
      {"unrecognised architecture kept", GgufBytes(1).str("general.architecture", "llama").str_bytes(), llama},
      {"legacy ggml magic", GgufBytes(1, 3, "ggml").str("general.name", "x").str_bytes(), empty},
      {"version 1", GgufBytes(1, 1).str("general.name", "x").str_bytes(), empty},
      {"announces more than it holds", GgufBytes(5).str("general.name", "x").str_bytes(), empty},
      {"uint32 flag and language list",
       GgufBytes(2)
           .str_array("general.languages", {"en", "de"})
           .scalar<uint32_t>("stt.capability.streaming", 4, 1)
           .str_bytes(),
       langs},
      {"float flag is absent", GgufBytes(1).scalar<float>("stt.capability.streaming", 6, 1.0f).str_bytes(),
       GgufMetadata{}},
      {"mixed list is absent", GgufBytes(1).array_raw("general.languages", 4, 2, u32s({1, 2})).str_bytes(),
       GgufMetadata{}},
      {"empty list", GgufBytes(1).str_array("general.languages", {}).str_bytes(), no_langs},
      {"kept array over 4096",
       GgufBytes(1).array_raw("general.languages", 4, 5000, u32s(std::vector<uint32_t>(5000))).str_bytes(), empty},
      {"nested array", GgufBytes(1).array_raw("tokenizer.x", 9, 1, "").str_bytes(), empty},
      {"unknown type", GgufBytes(1).scalar<uint32_t>("x", 13, 0).str_bytes(), empty},
      {"too many pairs", GgufBytes(1'000'001).str("general.name", "x").str_bytes(), empty},
      {"languages after 64 KiB",
       GgufBytes(3)
           .str("general.architecture", "whisper")
           .array_raw("tokenizer.tokens", 8, 5000, big_strings)
           .str_array("general.languages", {"en"})
           .str_bytes(),
       far},
      {"key met twice", GgufBytes(2).str("general.name", "first").str("general.name", "second").str_bytes(), last_wins},
      // A NUL anywhere a reader takes a C string: the file is no model (the engine refuses it).
      {"name holding a NUL",
       GgufBytes(2)
           .str("general.architecture", "parakeet")
           .str("general.name", std::string("trained\0../../../etc/passwd", 27))
           .str_bytes(),
       empty},
      {"architecture holding a NUL",
       GgufBytes(1).str("general.architecture", std::string("parakeet\0whisper", 16)).str_bytes(), empty},
      {"key holding a NUL",
       GgufBytes(2).str("general.architecture", "parakeet").str(std::string("general.name\0x", 14), "x").str_bytes(),
       empty},
      {"language holding a NUL",
       GgufBytes(2)
           .str("general.architecture", "parakeet")
           .str_array("general.languages", {std::string("en\0de", 5)})
           .str_bytes(),
       empty},
      {"skipped value holding a NUL",
       GgufBytes(2)
           .str("general.architecture", "parakeet")
           .str("stt.parakeet.head_kind", std::string("ctc\0tdt", 7))
           .str_bytes(),
       empty},
  };
  // A mixed list is absent, so the whole result is the empty one except that the header parsed.
  cases[7].expect.unknown_architecture = true;
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, which would otherwise point to the same line for
    // every row.
    SCOPED_TRACE(c.name);
    auto path = tmp.path() / "m.gguf";
    // Each row replaces the file of the one before, so it must be read back before the next is
    // written.
    velto::testing_support::write_file(path, c.bytes);
    auto got = read_gguf_metadata(path);
    EXPECT_EQ(got.name, c.expect.name);
    EXPECT_EQ(got.architecture, c.expect.architecture);
    EXPECT_EQ(got.languages, c.expect.languages);
    EXPECT_EQ(got.streaming, c.expect.streaming);
    EXPECT_EQ(got.unknown_architecture, c.expect.unknown_architecture);
  }
  // A file that can't be opened gives the same empty result as a malformed one.
  EXPECT_EQ(read_gguf_metadata(tmp.path() / "missing.gguf"), empty);
}

TEST(GgufMetadataTest, HeaderLargerThanTheLimitGivesNothing) {
  velto::testing_support::TempDir tmp;
  // One string value of 17 MiB before the kept key.
  GgufBytes b(2);
  // The string is 17,825,792 bytes long. The first window asks for more than the 16,777,216-byte
  // cap, the second attempt at the cap still falls short, and the reader gives up before reaching
  // the architecture.
  b.str("tokenizer.blob", std::string(17 << 20, 'x')).str("general.architecture", "parakeet");
  velto::testing_support::write_file(tmp.path() / "big.gguf", b.str_bytes());
  EXPECT_EQ(read_gguf_metadata(tmp.path() / "big.gguf"), GgufMetadata{});
}

// Discovery skips files of unrecognised architectures, so every family the speech engine can
// load must be on the list, or its files never reach the model picker.
TEST(GgufMetadataTest, EveryFamilyTheEngineLoadsIsRecognised) {
  for (const char* family : {"parakeet", "whisper", "moonshine", "sensevoice", "gigaam", "medasr", "granite_speech5_ctc",
                             "moss"})
    EXPECT_TRUE(is_recognised_architecture(family)) << family;
  // The match is exact: neither the beginning of a known name nor another letter case is accepted.
  EXPECT_FALSE(is_recognised_architecture("granite_speech5"));
  EXPECT_FALSE(is_recognised_architecture("Parakeet"));
}

}  // namespace
}  // namespace velto::models
