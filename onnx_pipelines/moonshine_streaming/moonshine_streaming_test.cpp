#include "onnx_pipelines/moonshine_streaming/moonshine_streaming.h"

#include <gtest/gtest.h>

#include "onnx_pipelines/testdata/pipeline_test_kit.h"
#include "support/log_capture.h"

namespace orvane::onnx::moonshine::streaming {
namespace {

using test_kit::failed_with;
using test_kit::loaded;
using velto::testing_support::LogCapture;

const std::filesystem::path kModels = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "moonshine_streaming";

MoonshineStreamingModel mss_load_ok(const std::string& folder) { return loaded(load(kModels / folder)); }

// The scripted frontend puts what each call was given into its one feature frame: the chunk
// length and the carried states. The decoder reads the frames from the last one back and names
// each chunk length, or "wrong" when a state is not what the earlier calls leave behind; so the
// text shows how the recording was cut and that every state went from one call to the next.
TEST(MoonshineStreamingPipeline, ChunksAndCarriedStatesReachTheDecoder) {
  LogCapture log;
  auto model = mss_load_ok("scripted");
  for (const char* component : {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"}) {
    EXPECT_TRUE(log.contains("Loading streaming model component: " +
                             (kModels / "scripted" / (std::string(component) + ".onnx")).string()));
  }
  EXPECT_TRUE(log.contains("Loaded streaming model from " + (kModels / "scripted").string()));
  EXPECT_EQ(model.config.max_seq_len, 0u);
  EXPECT_EQ(model.config.c2, 5u);

  struct Case {
    size_t samples;
    std::vector<int64_t> ids;
    std::string text;
  };
  const Case cases[] = {
      {1000, {4}, "thousand"},
      {1280, {3}, "chunk"},
      {2561, {5, 9}, "one again"},  // chunks of 1280, 1280 and 1; a budget of two tokens
      // Two seconds are 25 chunks, but their budget is 13 tokens.
      {32000, {3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3}, "chunk again chunk again chunk again chunk again chunk again chunk again chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto ids = generate(model, std::vector<float>(c.samples, 0.01f));
    ASSERT_TRUE(ids.ok()) << ids.error().to_string();
    EXPECT_EQ(ids.value(), c.ids);
    auto r = transcribe(model, std::vector<float>(c.samples, 0.01f));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->text, c.text);
    EXPECT_FALSE(r->segments.has_value());
  }
}

TEST(MoonshineStreamingPipeline, TokenBudgetAndItsCap) {
  StreamingConfig defaults;
  StreamingConfig capped;
  capped.max_seq_len = 2;
  const std::tuple<const StreamingConfig*, size_t, size_t> cases[] = {
      {&defaults, 0, 0},        {&defaults, 1, 1},         {&defaults, 32000, 13},
      {&defaults, 160000, 65},  {&defaults, 1120000, 448}, {&capped, 2561, 2},
  };
  for (const auto& [config, samples, budget] : cases) EXPECT_EQ(token_budget(*config, samples), budget) << samples;

  auto model = mss_load_ok("capped");
  EXPECT_EQ(transcribe(model, std::vector<float>(32000, 0.01f))->text, "chunk again");
  EXPECT_EQ(transcribe(model, {})->text, "");
}

// A frontend that yields no frame leaves nothing to encode: the text is empty and the encoder,
// whose output is misnamed in that folder, is never run (the same encoder fails when it is).
TEST(MoonshineStreamingPipeline, NoFeatureFramesMeansNoEncoderRun) {
  auto silent = mss_load_ok("silent");
  auto r = transcribe(silent, std::vector<float>(4000, 0.01f));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, "");
  auto misnamed = mss_load_ok("no_encoded");
  auto failed = transcribe(misnamed, std::vector<float>(4000, 0.01f));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "inference error: Missing output: encoded");
}

TEST(MoonshineStreamingPipeline, RepeatLimitStopsDecoding) {
  LogCapture log;
  auto model = mss_load_ok("repeating");
  auto ids = generate(model, std::vector<float>(32000, 0.01f));
  ASSERT_TRUE(ids.ok()) << ids.error().to_string();
  EXPECT_EQ(ids.value(), std::vector<int64_t>(8, 3));
  EXPECT_TRUE(log.contains("Greedy decode: token 3 repeated 9 consecutive times, stopping"));
}

// Outputs holding fewer or more values than the configuration promises are refused by name
// instead of being read past their end.
TEST(MoonshineStreamingPipeline, OutputsOfTheWrongSizeAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"wide_features", "inference error: Output features holds 6 values where 7 were expected"},
      {"two_heads", "inference error: Output k_cross holds 12 values where 24 were expected"},
      {"wide_self", "inference error: Output out_k_self holds 12 values where 6 were expected"},
  };
  for (const auto& [folder, text] : cases) {
    SCOPED_TRACE(folder);
    auto model = mss_load_ok(folder);
    auto r = transcribe(model, std::vector<float>(2000, 0.01f));
    ASSERT_TRUE(failed_with(r, PipelineError::Kind::Inference, text));
  }
}

TEST(MoonshineStreamingPipeline, LoadErrors) {
  const std::string invalid = "config error: Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0";
  struct Case {
    const char* folder;
    PipelineError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no_config", PipelineError::Kind::ModelNotFound,
       "model not found: " + (kModels / "no_config" / "streaming_config.json").string()},
      {"vocab_zero", PipelineError::Kind::Config, invalid},
      {"no_depth", PipelineError::Kind::Config, invalid},
      {"no_adapter", PipelineError::Kind::ModelNotFound,
       "model not found: " + (kModels / "no_adapter" / "adapter.ort").string()},
      {"no_tokens", PipelineError::Kind::ModelNotFound,
       "model not found: " + (kModels / "no_tokens" / "tokenizer.bin").string()},
      {"empty_tokens", PipelineError::Kind::Config, "config error: No tokens found in tokenizer.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto r = load(kModels / c.folder);
    ASSERT_TRUE(failed_with(r, c.kind, c.text));
  }
  auto bad_json = load(kModels / "bad_json");
  ASSERT_FALSE(bad_json.ok());
  EXPECT_EQ(bad_json.error().kind(), PipelineError::Kind::Other);
  EXPECT_NE(bad_json.error().to_string().find("parse error"), std::string::npos) << bad_json.error().to_string();
}

// An ".ort" file beside the ".onnx" one is the one opened: the placeholder is chosen and its
// opening fails.
TEST(MoonshineStreamingPipeline, OrtFilesComeFirst) {
  LogCapture log;
  auto r = load(kModels / "ort_encoder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), PipelineError::Kind::Inference);
  EXPECT_TRUE(log.contains("Loading streaming model component: " + (kModels / "ort_encoder" / "encoder.ort").string()));
  EXPECT_FALSE(log.contains("encoder.onnx"));

  using P = ComponentPrecision;
  const std::pair<P, std::vector<std::string>> cases[] = {
      {P::Full, {"encoder.ort", "encoder.onnx"}},
      {P::Fp16, {"encoder.fp16.ort", "encoder.ort", "encoder.fp16.onnx", "encoder.onnx"}},
      {P::Int8, {"encoder.int8.ort", "encoder.ort", "encoder.int8.onnx", "encoder.onnx"}},
      {P::Int4, {"encoder.int4.ort", "encoder.ort", "encoder.int4.onnx", "encoder.onnx"}},
  };
  for (const auto& [precision, names] : cases) EXPECT_EQ(component_candidates("encoder", precision), names);
}

TEST(MoonshineStreamingPipeline, ConfigValuesAreUnsignedIntegersOrZero) {
  auto c = parse_streaming_config(
      R"({"depth": 2, "decoder_dim": 8, "vocab_size": 5, "nheads": -1, "head_dim": 1.5, "bos_id": "1", "eos_id": 7})");
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->depth, 2u);
  EXPECT_EQ(c->nheads, 0u);
  EXPECT_EQ(c->head_dim, 0u);
  EXPECT_EQ(c->bos_id, 0u);
  EXPECT_EQ(c->eos_id, 7u);
  EXPECT_EQ(c->max_seq_len, 0u);
}

TEST(MoonshineStreamingPipeline, TokenTableRecords) {
  const std::string long_token(133, 'x');
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {std::string("\x85\x01", 2) + long_token + "\x02hi", {long_token, "hi"}},
      {std::string("\x00\x01" "a", 3), {"", "a"}},
      {"\x02hi\x05" "abc", {"hi"}},  // the second record runs past the end
      {"\x02hi\x85", {"hi"}},     // its second length byte is missing
      {"", {}},
  };
  for (const auto& [bytes, tokens] : cases) EXPECT_EQ(parse_token_table(bytes), tokens);
}

TEST(MoonshineStreamingPipeline, TokenTextSkipsMarkupTokens) {
  const std::vector<std::string> table{"<s>", "\xE2\x96\x81hello", "\xE2\x96\x81world", "<>", "<|x|>", "\xC3", "\xA9",
                                       "\xFF"};
  const std::pair<std::vector<int64_t>, std::string> cases[] = {
      {{1, 2}, "hello world"}, {{0, 1, 4}, "hello"}, {{3}, "<>"}, {{5, 6}, "\xC3\xA9"},
      {{7}, "\xEF\xBF\xBD"},   {{-1, 8, 99}, ""},
  };
  for (const auto& [ids, text] : cases) EXPECT_EQ(tokens_to_text(table, ids), text);
}

}  // namespace
}  // namespace orvane::onnx::moonshine::streaming
