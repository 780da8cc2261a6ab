#include "onnx_pipelines/gigaam/gigaam.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

#include "onnx_pipelines/testdata/pipeline_test_kit.h"
#include "support/log_capture.h"

namespace orvane::onnx::gigaam {
namespace {

using test_kit::failed_with;
using test_kit::loaded;
using velto::testing_support::LogCapture;

const std::filesystem::path kModels = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "gigaam";
// What the scripted graph spells: a repeated "▁при" collapsed, "<unk>" dropped, and "▁'" joined
// to the word before it.
const std::string kScriptText = "привет don't";

GigaAmOnnxModel load_ok(const std::string& folder) { return loaded(load(kModels / folder)); }

// A 1 kHz tone of amplitude 0.5 over [first, first + count), silence elsewhere.
void add_tone(std::vector<float>& audio, size_t first, size_t count) {
  for (size_t i = first; i < first + count && i < audio.size(); ++i) {
    audio[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0));
  }
}

TEST(GigaAmPipeline, ScriptedModelSpellsItsScript) {
  LogCapture log;
  auto model = load_ok("scripted");
  EXPECT_TRUE(log.contains("Loading GigaAM model from " + (kModels / "scripted" / "model.int8.onnx").string() + "..."));
  EXPECT_TRUE(log.contains("Loaded vocabulary with 8 tokens, blank_idx=7"));
  EXPECT_EQ(model.blank_id, 7);
  auto r = transcribe(model, std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, kScriptText);
  EXPECT_FALSE(r->segments.has_value());
}

// The listening graph spells "▁да" for every frame whose loudest mel band is loud, so the text
// follows what the recording holds: the features reach the graph as [1, 64, frames].
TEST(GigaAmPipeline, ListeningModelHearsEachToneBurst) {
  auto model = load_ok("listening");
  struct Case {
    std::vector<std::pair<size_t, size_t>> bursts;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{{4800, 4800}}, "да"},
      {{{4800, 4800}, {14400, 4800}}, "да да"},
      {{{0, 24000}}, "да"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<float> audio(24000, 0.0f);
    for (auto [first, count] : c.bursts) add_tone(audio, first, count);
    auto r = transcribe(model, audio);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->text, c.text);
  }
}

// Fewer samples than one window never reach the graph (the failing graph would refuse them);
// one window makes exactly one frame, which the scripted graph spells as its first token.
TEST(GigaAmPipeline, RecordingLengths) {
  struct Case {
    const char* folder;
    size_t samples;
    std::optional<std::string> text;  // none: an Inference error
  };
  const Case cases[] = {
      {"failing", 0, ""},     {"failing", 319, ""},   {"failing", 320, std::nullopt},
      {"scripted", 319, ""},  {"scripted", 320, "при"}, {"scripted", 479, "при"},
      {"scripted", 480, "при"}, {"scripted", 640, "при"}, {"scripted", 800, "привет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.folder << " " << c.samples);
    auto model = load_ok(c.folder);
    auto r = transcribe(model, std::vector<float>(c.samples, 0.0f));
    if (c.text) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->text, *c.text);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), PipelineError::Kind::Inference);
    }
  }
}

TEST(GigaAmPipeline, FailedRunLeavesTheModelUsable) {
  auto model = load_ok("failing");
  ASSERT_FALSE(transcribe(model, std::vector<float>(16000, 0.0f)).ok());
  auto again = transcribe(model, std::vector<float>(100, 0.0f));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->text, "");
}

// Without "<blk>" the blank is the vocabulary length: an id no entry has, so the graph's last
// column still separates tokens and nothing real is mistaken for it.
TEST(GigaAmPipeline, VocabularyWithoutBlank) {
  auto model = load_ok("no_blank");
  EXPECT_EQ(model.vocab.size(), 7u);
  EXPECT_EQ(model.blank_id, 7);
  auto r = transcribe(model, std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, kScriptText);
}

TEST(GigaAmPipeline, PlainGraphLoadsThroughTheFallback) {
  LogCapture log;
  auto model = load_ok("plain_only");
  EXPECT_TRUE(log.contains("int8 model not found at"));
  auto r = transcribe(model, std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, kScriptText);
}

TEST(GigaAmPipeline, LoadErrors) {
  struct Case {
    const char* folder;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "model not found: " + (kModels / "empty" / "model.onnx").string()},
      {"does_not_exist", "model not found: " + (kModels / "does_not_exist" / "model.onnx").string()},
      {"no_vocab", "model not found: " + (kModels / "no_vocab" / "vocab.txt").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto r = load(kModels / c.folder);
    ASSERT_TRUE(failed_with(r, PipelineError::Kind::ModelNotFound, c.text));
  }
}

TEST(GigaAmPipeline, OutputOfTheWrongRankIsRefused) {
  auto model = load_ok("rank2");
  auto r = transcribe(model, std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(
      failed_with(r, PipelineError::Kind::Inference, "inference error: Output log_probs has 2 dimensions, expected 3"));
}

}  // namespace
}  // namespace orvane::onnx::gigaam
