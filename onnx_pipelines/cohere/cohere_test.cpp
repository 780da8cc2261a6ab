#include "onnx_pipelines/cohere/cohere.h"

#include <gtest/gtest.h>

#include "onnx_pipelines/testdata/pipeline_test_kit.h"
#include "support/log_capture.h"

namespace orvane::onnx::cohere {
namespace {

using test_kit::failed_with;
using test_kit::loaded;
using velto::testing_support::LogCapture;

const std::filesystem::path kModels = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "cohere";
const std::vector<float> kSecond(16000, 0.01f);

CohereOnnxModel cohere_load_ok(const std::filesystem::path& folder) { return loaded(load(folder)); }

// The scripted decoder greets in the prompt's language, then follows its script by position,
// answering "wrong" unless both self caches come back from the step before. Its script ends in
// " I", " 'm" and the byte piece "<0x21>", which read "I'm!".
TEST(CoherePipeline, ScriptedModelsTranscribe) {
  struct Case {
    std::filesystem::path folder;
    std::filesystem::path encoder;
    std::string audio_input;
  };
  const Case cases[] = {
      {kModels / "scripted", kModels / "scripted" / "cohere-encoder.int8.onnx", "audio"},
      {kModels / "onnx_sub", kModels / "onnx_sub" / "onnx" / "encoder_model.int8.onnx", "audio"},
      {kModels / "other_names", kModels / "other_names" / "cohere-encoder.int8.onnx", "input_features"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    LogCapture log;
    auto model = cohere_load_ok(c.folder);
    EXPECT_TRUE(log.contains("Loading Cohere encoder from " + c.encoder.string() + "..."));
    EXPECT_EQ(model.audio_input, c.audio_input);
    EXPECT_EQ(model.end_id, 3);
    auto r = transcribe(model, kSecond, {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->text, "hello I'm!");
    EXPECT_FALSE(r->segments.has_value());
  }
}

TEST(CoherePipeline, LanguageChoiceAndTranslateRequest) {
  auto model = cohere_load_ok(kModels / "scripted");
  const std::pair<std::optional<std::string>, std::string> languages[] = {
      {std::nullopt, "en"}, {"auto", "en"}, {"zh-Hant", "zh"}, {"zh-Hans", "zh"}, {"de", "de"}, {"fr", "en"},
  };
  for (const auto& [language, chosen] : languages) {
    EXPECT_EQ(prompt_language(language, model.index), chosen) << language.value_or("none");
  }
  EXPECT_EQ(prompt_language("de", {}), "en");
  EXPECT_EQ(build_prompt(model, "zh"), (std::vector<int64_t>{4, 5, 6, 8, 8, 10, 11, 12, 13}));

  LogCapture log;
  auto r = transcribe(model, kSecond, {"zh-Hant", true});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, "\xE4\xBD\xA0\xE5\xA5\xBD I'm!");
  EXPECT_TRUE(log.contains("Cohere ONNX export does not support local translation; ignoring translate=true"));
}

// The model keeps its cache buffers from one transcription to the next; each must still start
// from zero caches (the decoder answers "wrong" at once otherwise), whatever the one before
// left in them.
TEST(CoherePipeline, TranscriptionsOnOneModelStartFromZeroCaches) {
  auto model = cohere_load_ok(kModels / "scripted");
  const std::pair<std::optional<std::string>, std::string> calls[] = {
      {"en", "hello I'm!"}, {"zh", "\xE4\xBD\xA0\xE5\xA5\xBD I'm!"}, {"de", "hallo I'm!"}, {"en", "hello I'm!"},
  };
  for (const auto& [language, text] : calls) {
    auto r = transcribe(model, kSecond, {language, false});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->text, text) << *language;
  }
}

TEST(CoherePipeline, BudgetAndEndId) {
  const std::pair<size_t, size_t> budgets[] = {{0, 512}, {9, 512}, {512, 512}, {513, 511}, {1023, 1}, {1024, 0}, {2000, 0}};
  for (const auto& [prompt, budget] : budgets) EXPECT_EQ(token_budget(prompt), budget) << prompt;

  // Without "<|endoftext|>" id 3 ends decoding.
  auto model = cohere_load_ok(kModels / "no_end");
  EXPECT_EQ(model.end_id, 3);
  auto ids = generate(model, kSecond, {});
  ASSERT_TRUE(ids.ok()) << ids.error().to_string();
  EXPECT_EQ(ids.value(), (std::vector<int64_t>{14, 15, 16, 20}));
}

// A prompt left empty gives logits with no position, and a cache output of the wrong size:
// both are refused by name instead of read.
TEST(CoherePipeline, UnreadableOutputsAreRefused) {
  LogCapture log;
  const std::pair<const char*, const char*> cases[] = {
      {"no_prompt", "inference error: Output logits has no position to read (shape [1, 0, 21])"},
      {"short_cache",
       "inference error: Output out_n_layer_self_k_cache holds 8192 values where 8388608 were expected"},
  };
  for (const auto& [folder, text] : cases) {
    SCOPED_TRACE(folder);
    auto model = cohere_load_ok(kModels / folder);
    auto r = transcribe(model, kSecond, {});
    ASSERT_TRUE(failed_with(r, PipelineError::Kind::Inference, text));
  }
  EXPECT_TRUE(log.contains("Prompt token not found in vocab: <|startofcontext|>"));
}

// A vocabulary cut short would decode the ids past its end into nothing: refused at load.
TEST(CoherePipeline, AVocabularyShorterThanTheDecodersScoresIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"cut_30", "config error: Vocabulary has 6 tokens but the decoder scores 21"},
      {"cut_70", "config error: Vocabulary has 14 tokens but the decoder scores 21"},
  };
  for (const auto& [folder, text] : cases) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(failed_with(load(kModels / folder), PipelineError::Kind::Config, text));
  }
}

TEST(CoherePipeline, MissingFilesNameTheirDefaults) {
  auto r = load(kModels / "int4_only");
  ASSERT_TRUE(failed_with(r, PipelineError::Kind::ModelNotFound,
                          "model not found: " + (kModels / "int4_only" / "cohere-encoder.int4.onnx").string()));
}

TEST(CoherePipeline, DecoderInputNamesFollowWhatIsDeclared) {
  const auto preferred = decoder_names({});
  EXPECT_EQ(preferred.tokens, "tokens");
  EXPECT_EQ(preferred.self_keys, "in_n_layer_self_k_cache");
  EXPECT_EQ(preferred.offset, "offset");
  const auto mixed = decoder_names({"past_key_values.key", "past_key_values", "input_ids", "tokens", "cache_position"});
  EXPECT_EQ(mixed.tokens, "tokens");               // the preferred name wins when declared
  EXPECT_EQ(mixed.self_keys, "past_key_values");   // then the alternatives in order
  EXPECT_EQ(mixed.self_values, "in_n_layer_self_v_cache");
  EXPECT_EQ(mixed.offset, "cache_position");
}

}  // namespace
}  // namespace orvane::onnx::cohere
