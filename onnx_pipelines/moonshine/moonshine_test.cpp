#include "onnx_pipelines/moonshine/moonshine.h"

#include <gtest/gtest.h>

#include <optional>

#include "onnx_pipelines/testdata/pipeline_test_kit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvane::onnx::moonshine::model {
namespace {

using test_kit::failed_with;
using test_kit::loaded;
using velto::testing_support::LogCapture;

const std::filesystem::path kModels = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "moonshine";

MoonshineOnnxModel load_ok(const std::string& folder) { return loaded(load(kModels / folder)); }

std::vector<float> seconds(double s) { return std::vector<float>(static_cast<size_t>(s * 16000), 0.01f); }

// The scripted decoders pick their next id by how many steps their cache has seen, and say
// "lost" when the encoder memory a step reads is not what the first step made of the audio. So
// the text comes out right only when each step's cache outputs come back as the next step's
// inputs and the encoder entries are taken once, at step 0, and kept.
TEST(MoonshinePipeline, CachedDecoderSpellsItsScript) {
  for (const char* folder : {"scripted", "masked"}) {
    SCOPED_TRACE(folder);
    LogCapture log;
    auto model = load_ok(folder);
    EXPECT_TRUE(log.contains("Loading Moonshine encoder from " + (kModels / folder / "encoder_model.onnx").string() + "..."));
    EXPECT_TRUE(log.contains("Loading Moonshine decoder from " +
                             (kModels / folder / "decoder_model_merged.onnx").string() + "..."));
    auto ids = generate(model, seconds(2), 12);
    ASSERT_TRUE(ids.ok()) << ids.error().to_string();
    EXPECT_EQ(ids.value(), (std::vector<int64_t>{1, 5, 0, 7, 6, 8, 11, 9}));
    auto r = transcribe(model, seconds(2));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Special 0 and textless 11 are skipped, "<0x0A>" is a line feed, the leading space goes.
    EXPECT_EQ(r->text, "Hello, world\n again");
    EXPECT_FALSE(r->segments.has_value());
  }
  // The memory follows the audio: louder samples make one the script does not expect, at every
  // step, until the repeat limit stops it.
  auto model = load_ok("scripted");
  auto ids = generate(model, std::vector<float>(32000, 0.02f), 12);
  ASSERT_TRUE(ids.ok()) << ids.error().to_string();
  std::vector<int64_t> lost{1};
  lost.insert(lost.end(), 8, 4);
  EXPECT_EQ(ids.value(), lost);
}

TEST(MoonshinePipeline, DurationBoundsAndTokenBudget) {
  const std::string kWholeLongScript = "hi world hi world hi world hi world hi world hi world hi world hi";
  struct Case {
    size_t samples;
    size_t budget;
    std::optional<std::string> text;  // none: the duration error
    std::string error = "";
  };
  const Case cases[] = {
      {1599, 1, std::nullopt, "inference error: Audio duration must be between 0.1s and 64s, got 0.10s"},
      {1600, 1, "hi"},
      {8000, 3, "hi world hi"},  // 0.5 s: three ids after the start id
      {160000, 60, kWholeLongScript},
      {1024000, 384, kWholeLongScript},
      {1024001, 385, std::nullopt, "inference error: Audio duration must be between 0.1s and 64s, got 64.00s"},
  };
  auto model = load_ok("long");
  EXPECT_EQ(token_budget(model, 0), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(token_budget(model, c.samples), c.budget);
    auto r = transcribe(model, std::vector<float>(c.samples, 0.01f));
    if (c.text) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->text, *c.text);
    } else {
      ASSERT_TRUE(failed_with(r, PipelineError::Kind::Inference, c.error));
    }
  }
}

TEST(MoonshinePipeline, EndIdAndRepeatLimitStopGeneration) {
  auto ended = load_ok("end_first");
  auto none = generate(ended, seconds(1), 6);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(none.value(), std::vector<int64_t>{1});
  EXPECT_EQ(transcribe(ended, seconds(1))->text, "");

  LogCapture log;
  auto repeating = load_ok("repeating");
  auto ids = generate(repeating, seconds(3), 18);
  ASSERT_TRUE(ids.ok()) << ids.error().to_string();
  std::vector<int64_t> expected{1};
  expected.insert(expected.end(), 8, 10);
  EXPECT_EQ(ids.value(), expected);
  EXPECT_TRUE(log.contains("Greedy decode: token 10 repeated 9 consecutive times, stopping"));
  EXPECT_EQ(generate(repeating, seconds(3), 0).value(), std::vector<int64_t>{1});  // no step at all
}

TEST(MoonshinePipeline, TokenizerSpecialIdsAndBytePieces) {
  auto model = load_ok("scripted");
  EXPECT_EQ(model.special_ids, (std::unordered_set<int64_t>{0, 1, 2}));  // entries without an id are skipped
  EXPECT_EQ(model.variant, 7u);
  EXPECT_EQ(moonshine_variant(model.variant).layers, 8u);
  EXPECT_EQ(moonshine_variant(model.variant).head_width, 52u);
  const std::pair<std::vector<int64_t>, std::string> cases[] = {
      {{1, 5, 2}, "Hello"}, {{8}, "\n"}, {{11, 0}, ""}, {{5, 8, 10}, "Hello\n hi"}, {{10, 10}, "hi hi"},
  };
  for (const auto& [ids, text] : cases) EXPECT_EQ(ids_to_text(model, ids), text);
}

TEST(MoonshinePipeline, LoadErrors) {
  struct Case {
    const char* folder;
    PipelineError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"does_not_exist", PipelineError::Kind::ModelNotFound,
       "model not found: " + (kModels / "does_not_exist" / "encoder_model.onnx").string()},
      {"no_decoder", PipelineError::Kind::ModelNotFound,
       "model not found: " + (kModels / "no_decoder" / "decoder_model_merged.onnx").string()},
      {"no_tokenizer", PipelineError::Kind::ModelNotFound,
       "model not found: " + (kModels / "no_tokenizer" / "tokenizer.json").string()},
      {"no_vocab", PipelineError::Kind::Config, "config error: No vocabulary found in tokenizer.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto r = load(kModels / c.folder);
    ASSERT_TRUE(failed_with(r, c.kind, c.text));
  }
}

// A piece filed under an id no token has (negative, past the limit, or a number that is no
// integer) is refused with its id: the token it was written for would decode to nothing.
TEST(MoonshinePipeline, VocabularyIdsThatNameNoTokenAreRefused) {
  velto::testing_support::TempDir dir;
  std::filesystem::copy(kModels / "scripted", dir.path());
  const auto tokenizer = dir.path() / "tokenizer.json";
  for (const std::string id : {"-5", "16777217", "1e+20"}) {
    SCOPED_TRACE(id);
    velto::testing_support::write_file(tokenizer, R"({"model": {"type": "BPE", "vocab": {"a": 1, "b": )" + id + "}}}");
    EXPECT_TRUE(failed_with(
        load(dir.path()), PipelineError::Kind::Config,
        "config error: " + tokenizer.string() + ": the id " + id + " of \"b\" is not a token id (0 to 16777216)"));
  }
}

// A decoder whose logits are missing or hold no position is refused by name instead of read.
TEST(MoonshinePipeline, UnreadableLogitsAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"no_logits", "inference error: Missing output: logits"},
      {"no_positions", "inference error: Output logits has no position to read (shape [1, 0, 12])"},
  };
  for (const auto& [folder, text] : cases) {
    SCOPED_TRACE(folder);
    auto model = load_ok(folder);
    auto r = transcribe(model, seconds(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), text);
  }
}

}  // namespace
}  // namespace orvane::onnx::moonshine::model
