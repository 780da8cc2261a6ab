// Files written by ggml's own GGUF writer, read back by the header reader.
#include <gguf.h>
#include <gtest/gtest.h>

#include <memory>

#include "managers/model/gguf_metadata.h"
#include "support/temp_dir.h"

namespace velto::models {
namespace {

using GgufContext = std::unique_ptr<gguf_context, decltype(&gguf_free)>;

// Sets all seven kept keys through the library, so the reader is checked against an independent
// writer and not only against bytes laid out by hand.
TEST(GgufWriterTest, ReaderAgreesWithGgmlsWriter) {
  velto::testing_support::TempDir tmp;
  GgufContext ctx(gguf_init_empty(), &gguf_free);
  gguf_set_val_str(ctx.get(), "general.architecture", "moonshine_streaming");
  gguf_set_val_str(ctx.get(), "general.name", "Tiny Streamer");
  gguf_set_val_str(ctx.get(), "stt.variant", "tiny");
  // Each entry takes 8 + 5 = 13 bytes, 260,000 in all, almost four times the first window.
  std::vector<std::string> vocab(20'000, "piece");
  std::vector<const char*> vocab_ptrs;
  // The reference matters: c_str() of a loop copy would dangle after each turn. vocab must also
  // stay unchanged while these pointers are in use.
  for (const auto& v : vocab) vocab_ptrs.push_back(v.c_str());
  // A vocabulary before the languages pushes them past the first read window.
  gguf_set_arr_str(ctx.get(), "tokenizer.ggml.tokens", vocab_ptrs.data(), vocab_ptrs.size());
  const char* langs[] = {"en", "zh-Hans"};
  gguf_set_arr_str(ctx.get(), "general.languages", langs, 2);
  gguf_set_val_bool(ctx.get(), "stt.capability.streaming", true);
  // An integer 0 must come back as a present false, not as an absent flag.
  gguf_set_val_u32(ctx.get(), "stt.capability.translate", 0);
  gguf_set_val_bool(ctx.get(), "stt.capability.lang_detect", false);
  const auto path = tmp.path() / "real.gguf";
  ASSERT_TRUE(gguf_write_to_file(ctx.get(), path.c_str(), /*only_meta=*/false));

  GgufMetadata m = read_gguf_metadata(path);
  EXPECT_EQ(m.architecture, "moonshine_streaming");
  EXPECT_FALSE(m.unknown_architecture);
  EXPECT_EQ(m.name, "Tiny Streamer");
  EXPECT_EQ(m.variant, "tiny");
  EXPECT_EQ(m.languages, (std::vector<std::string>{"en", "zh-Hans"}));
  EXPECT_EQ(m.streaming, true);
  // Comparing the optional with false fails on nullopt, so this also proves that the key was
  // found.
  EXPECT_EQ(m.translate, false);
  EXPECT_EQ(m.lang_detect, false);
}

}  // namespace
}  // namespace velto::models
