#include "onnx_pipelines/sense_voice/sense_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

#include "onnx_pipelines/testdata/pipeline_test_kit.h"
#include "support/log_capture.h"

namespace orvane::onnx::sense_voice {
namespace {

using test_kit::failed_with;
using test_kit::loaded;
using velto::testing_support::LogCapture;

const std::filesystem::path kModels = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "sense_voice";
// A second of audio makes 98 filter-bank frames and 16 stacked ones. The scripted graph answers
// with its four tags, the language id's token, the normalisation id's token and then its script.
const std::vector<float> kSecond(16000, 0.0f);
const std::string kScript = "hello world it's你好";

SenseVoiceOnnxModel load_ok(const std::string& folder) { return loaded(load(kModels / folder)); }

std::vector<float> tone_second() {
  std::vector<float> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0));
  }
  return audio;
}

TEST(SenseVoicePipeline, TagsAreSkippedAndEachTokenIsTimed) {
  LogCapture log;
  auto model = load_ok("scripted");
  EXPECT_TRUE(log.contains("Loading SenseVoice model from " + (kModels / "scripted" / "model.int8.onnx").string() + "..."));
  EXPECT_TRUE(log.contains("Model metadata: vocab_size=28, lfr_window_size=7, lfr_window_shift=6, is_nano=false"));
  auto r = transcribe(model, kSecond, "en", true);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, "en itn " + kScript);
  ASSERT_TRUE(r->segments.has_value());
  struct Expected {
    std::string text;
    float start, end;
  };
  // "▁it" comes from output frame 10: (10 - 4) × 6 × 10 ms.
  const std::vector<Expected> expected{
      {"\u2581en", 0.0f, 0.06f},    {"\u2581itn", 0.06f, 0.18f},  {"\u2581hello", 0.18f, 0.30f},
      {"\u2581world", 0.30f, 0.36f}, {"\u2581it", 0.36f, 0.42f},  {"\u2581'", 0.42f, 0.48f},
      {"s", 0.48f, 0.54f},          {"你", 0.54f, 0.60f},         {"好", 0.60f, 0.66f},
  };
  ASSERT_EQ(r->segments->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*r->segments)[i].text, expected[i].text);
    EXPECT_NEAR((*r->segments)[i].start, expected[i].start, 1e-5);
    EXPECT_NEAR((*r->segments)[i].end, expected[i].end, 1e-5);
  }
}

// The graph spells the language id and the normalisation id it was given as tokens, so the text
// shows which ids reached it.
TEST(SenseVoicePipeline, LanguageAndNormalisationIds) {
  struct Case {
    const char* folder;
    const char* language;
    bool itn;
    std::string text;  // or the error text when `fails`
    bool fails = false;
  };
  const Case cases[] = {
      {"scripted", "", true, "itn " + kScript},  // id 0 is the blank
      {"scripted", "auto", true, "itn " + kScript},
      {"scripted", "zh", true, "zh itn " + kScript},
      {"scripted", "en", false, "en noitn " + kScript},
      {"scripted", "yue", true, "yue itn " + kScript},
      {"scripted", "ja", true, "ja itn " + kScript},
      {"scripted", "ko", true, "ko itn " + kScript},
      {"scripted", "fr", true, "config error: Unknown language: fr", true},
      {"lang_en_only", "en", true, "en itn " + kScript},
      {"lang_en_only", "", true, "itn " + kScript},
      {"lang_en_only", "auto", true, "config error: Unknown language: auto", true},
      {"lang_en_only", "zh", true, "config error: Unknown language: zh", true},
      {"nano", "fr", false, kScript},  // a Nano graph takes neither id and has no tags
      {"nano", "", true, kScript},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.folder << " '" << c.language << "' " << c.itn);
    auto model = load_ok(c.folder);
    auto r = transcribe(model, kSecond, c.language, c.itn);
    if (c.fails) {
      ASSERT_TRUE(failed_with(r, PipelineError::Kind::Config, c.text));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->text, c.text);
    }
  }
}

TEST(SenseVoicePipeline, NanoModelDecodesBase64Tokens) {
  LogCapture log;
  auto model = load_ok("nano");
  EXPECT_TRUE(model.is_nano);
  EXPECT_TRUE(model.languages.empty());
  EXPECT_TRUE(log.contains("FunASR Nano model detected, applying base64 decode to tokens"));
  EXPECT_EQ(model.tokens.at(9), "你");
  EXPECT_EQ(model.tokens.at(0), "<blank>");  // not base64: kept as it is
  auto r = transcribe(model, kSecond, "", true);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->segments.has_value());
  EXPECT_EQ(r->segments->front().text, "\u2581hello");
  EXPECT_NEAR(r->segments->front().start, 0.06f, 1e-5);  // frame 1, nothing skipped
}

// A recording too short for one stacked frame leaves only the tags: no text, no segments.
TEST(SenseVoicePipeline, OnlyTagsGiveNoTextAndNoSegments) {
  auto model = load_ok("scripted");
  for (size_t n : {0u, 399u, 1359u}) {
    SCOPED_TRACE(n);
    auto r = transcribe(model, std::vector<float>(n, 0.0f), "en", true);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->text, "");
    EXPECT_FALSE(r->segments.has_value());
  }
}

// The listening graphs spell "▁loud" for every stacked frame with a feature above 17: a tone
// scaled by 32768 reaches that, the same tone unscaled does not, unless the normalisation lists
// add 15 (which a Nano model never applies).
TEST(SenseVoicePipeline, SampleScalingAndNormalisationReachTheGraph) {
  struct Case {
    const char* folder;
    bool tone;
    std::string text;
  };
  const Case cases[] = {
      {"listening_scaled", true, "loud"},     {"listening_scaled", false, ""},
      {"listening_raw", true, ""},            {"listening_cmvn", true, "loud"},
      {"listening_cmvn", false, ""},          {"listening_nano_cmvn", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.folder << " tone=" << c.tone);
    auto model = load_ok(c.folder);
    auto r = transcribe(model, c.tone ? tone_second() : kSecond, "", true);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->text, c.text);
  }
}

TEST(SenseVoicePipeline, LoadErrors) {
  struct Case {
    const char* folder;
    PipelineError::Kind kind;
    std::string text;  // exact, or a prefix when `prefix` is set
    bool prefix = false;
  };
  const Case cases[] = {
      {"empty", PipelineError::Kind::ModelNotFound, "model not found: " + (kModels / "empty" / "model.onnx").string()},
      {"no_tokens", PipelineError::Kind::ModelNotFound,
       "model not found: " + (kModels / "no_tokens" / "tokens.txt").string()},
      {"no_vocab_size", PipelineError::Kind::Config, "config error: Missing required metadata key: vocab_size"},
      {"bad_blank_id", PipelineError::Kind::Config, "config error: failed to parse 'blank_id': ", true},
      {"zero_shift", PipelineError::Kind::Config, "config error: LFR window size 7 and shift 0 must both be positive"},
      {"short_cmvn", PipelineError::Kind::Config,
       "config error: normalisation lists hold 559 and 559 values, a stacked frame has 560 columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto r = load(kModels / c.folder);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.prefix) {
      EXPECT_TRUE(r.error().to_string().starts_with(c.text)) << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
}

TEST(SenseVoicePipeline, PlainGraphLoadsThroughTheFallback) {
  LogCapture log;
  auto model = load_ok("plain_only");
  EXPECT_TRUE(log.contains("int8 model not found at"));
  auto r = transcribe(model, kSecond, "en", true);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, "en itn " + kScript);
}

// Outputs the decoder cannot read as asked are refused by name.
TEST(SenseVoicePipeline, WrongOutputsAreRefused) {
  struct Case {
    const char* folder;
    std::string text;
  };
  const Case cases[] = {
      {"rank2", "inference error: Output logits has 2 dimensions, expected 3"},
      // 16 stacked frames need 20 output frames; this graph leaves the tags out.
      {"no_tags", "inference error: Output logits has 16 frames where 20 were expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto model = load_ok(c.folder);
    auto r = transcribe(model, kSecond, "en", true);
    ASSERT_TRUE(failed_with(r, PipelineError::Kind::Inference, c.text));
  }
}

}  // namespace
}  // namespace orvane::onnx::sense_voice
