/*
 * Exercises the Canary pipeline against small model folders, each built to show one behaviour, and
 * checks the ids, texts, log lines and exact error messages that come out. Some tests run
 * `generate` or `transcribe` on one constant signal, others stop after `load`, and the vocabulary
 * parser is also tested directly on strings.
 */
#include "onnx_pipelines/canary/canary.h"

#include <gtest/gtest.h>

#include "onnx_pipelines/testdata/pipeline_test_kit.h"
#include "support/log_capture.h"

namespace orvane::onnx::canary {
namespace {

using test_kit::failed_with;
using test_kit::loaded;
using velto::testing_support::LogCapture;

const std::filesystem::path kModels = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "canary";
// One second of a constant signal at 16 kHz, shared by the tests that run a model.
const std::vector<float> kSecond(16000, 0.01f);

CanaryOnnxModel canary_load_ok(const std::string& folder) { return loaded(load(kModels / folder)); }

// The scripted decoder greets in the prompt's target language at its first step, then reads a
// script by position, which holds only when the memory output comes back as the next input.
TEST(CanaryPipeline, PromptLanguagesReachTheDecoder) {
  // Created before the load, because the messages checked first are written while loading.
  LogCapture log;
  auto model = canary_load_ok("scripted");
  const auto folder = kModels / "scripted";
  EXPECT_TRUE(log.contains("Loading Canary preprocessor from " + (folder / "nemo128.onnx").string() + "..."));
  EXPECT_TRUE(log.contains("Loading Canary encoder from " + (folder / "encoder-model.int8.onnx").string() + "..."));
  EXPECT_TRUE(log.contains("Loading Canary decoder from " + (folder / "decoder-model.int8.onnx").string() + "..."));
  EXPECT_TRUE(log.contains("Loaded vocabulary with 20 tokens from " + (folder / "vocab.txt").string()));
  EXPECT_TRUE(log.contains("(variant: Flash, vocab: 20 tokens)"));

  struct Case {
    std::optional<std::string> language;
    bool translate;
    std::vector<int64_t> prompt_languages;
    std::string text;
  };
  // The two ids are the source and target language at prompt positions 3 and 4. Id 5 is English
  // here, so translation changes the second one only: `de` goes from {6, 6} to {6, 5} and the
  // greeting from hallo to hello.
  const Case cases[] = {
      {std::nullopt, false, {5, 5}, "hello world it's"},
      {std::nullopt, true, {5, 5}, "hello world it's"},
      {"de", false, {6, 6}, "hallo world it's"},
      {"de", true, {6, 5}, "hello world it's"},
      {"fr", false, {7, 7}, "bonjour world it's"},
  };
  // One model serves all cases in turn, so each call has to start again from an empty memory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.value_or("none") + (c.translate ? " translate" : ""));
    const CanaryOptions options{c.language, c.translate};
    auto prompt = build_prompt(model.vocab, model.variant, options);
    ASSERT_TRUE(prompt.ok()) << prompt.error().to_string();
    EXPECT_EQ(prompt.value(), (std::vector<int64_t>{2, 3, 4, c.prompt_languages[0], c.prompt_languages[1], 8, 10, 11, 12}));
    auto r = transcribe(model, kSecond, options);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->text, c.text);
    EXPECT_FALSE(r->segments.has_value());
  }
  EXPECT_TRUE(log.contains("Transcription completed in "));
  EXPECT_TRUE(log.contains("s: \"hello world it's\""));

  // The first three prompt texts are found and the lookup fails at the fourth; the Config error
  // keeps its kind on the way out through `generate` and `transcribe`.
  auto unknown = transcribe(model, kSecond, {"es", false});
  ASSERT_TRUE(
      failed_with(unknown, PipelineError::Kind::Config, "config error: Prompt token not found in vocabulary: <|es|>"));
}

TEST(CanaryPipeline, VocabularySizeChoosesTheVariant) {
  struct Case {
    const char* folder;
    CanaryVariant variant;
    size_t entries;
    int64_t normalisation_id;  // "<|noitn|>" (10) for Flash, "<|itn|>" (9) for V2
  };
  // The two folders sit on either side of the threshold of 10,000 entries, so an off-by-one there
  // would fail one of them.
  for (const auto& c : {Case{"flash", CanaryVariant::Flash, 9999, 10}, Case{"v2", CanaryVariant::V2, 10000, 9}}) {
    SCOPED_TRACE(c.folder);
    auto model = canary_load_ok(c.folder);
    EXPECT_EQ(model.variant, c.variant);
    EXPECT_EQ(model.vocab.entries, c.entries);
    auto prompt = build_prompt(model.vocab, model.variant, {});
    ASSERT_TRUE(prompt.ok());
    // Position 6 holds the one prompt token that depends on the variant.
    EXPECT_EQ(prompt->at(6), c.normalisation_id);
  }
}

TEST(CanaryPipeline, DecodingStops) {
  // The end id wins the first step, so nothing is appended; the nine prompt tokens all start with
  // `<|` and leave an empty text.
  auto ended = canary_load_ok("end_first");
  auto none = generate(ended, kSecond, {});
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(none->size(), 9u);  // the prompt alone
  EXPECT_EQ(transcribe(ended, kSecond, {})->text, "");

  auto longest = canary_load_ok("long");
  auto ids = generate(longest, kSecond, {});
  ASSERT_TRUE(ids.ok()) << ids.error().to_string();
  // Here the budget ends the loop: 1024 positions minus nine for the prompt.
  EXPECT_EQ(ids->size(), 9u + 1015u);

  LogCapture log;
  auto repeating = canary_load_ok("repeating");
  auto repeated = generate(repeating, kSecond, {});
  ASSERT_TRUE(repeated.ok()) << repeated.error().to_string();
  std::vector<int64_t> tail(repeated->begin() + 9, repeated->end());
  std::vector<int64_t> expected{13};
  // Eight copies of 15. The ninth in a row reaches the limit and is not kept, though the log
  // message counts it.
  expected.insert(expected.end(), 8, 15);
  EXPECT_EQ(tail, expected);
  EXPECT_TRUE(log.contains("Greedy decode: token 15 repeated 9 consecutive times, stopping"));
}

TEST(CanaryPipeline, DecoderShapeFaultsAreInferenceErrors) {
  // Loading succeeds for all four folders; the faults show only when decoding. The first three
  // fail while the empty memory is shaped, before any decoder step, and the last when the first
  // step's scores are read.
  const std::pair<const char*, std::string> cases[] = {
      {"no_mems", "inference error: Decoder model missing 'decoder_mems' input"},
      {"dynamic_mems", "inference error: decoder_mems has dynamic num_layers (-1) or hidden_dim (4); expected fixed"},
      {"mems_3d", "inference error: Expected 4D decoder_mems, got 3D"},
      {"no_positions",
       "inference error: Failed to extract logits: Output logits has no position to read (shape [1, 0, 20])"},
  };
  for (const auto& [folder, text] : cases) {
    SCOPED_TRACE(folder);
    auto model = canary_load_ok(folder);
    auto r = transcribe(model, kSecond, {});
    ASSERT_TRUE(failed_with(r, PipelineError::Kind::Inference, text));
  }
}

TEST(CanaryPipeline, LoadErrors) {
  struct Case {
    const char* folder;
    PipelineError::Kind kind;
    std::string text;
  };
  // Listed in the order in which `load` reaches the checks: folder, preprocessor, vocabulary
  // lines, end token, coverage of the decoder's scores.
  const Case cases[] = {
      {"missing", PipelineError::Kind::ModelNotFound, "model not found: " + (kModels / "missing").string()},
      {"no_preprocessor", PipelineError::Kind::Inference,
       "inference error: File at `" + (kModels / "no_preprocessor" / "nemo128.onnx").string() + "` does not exist"},
      {"bad_line", PipelineError::Kind::Config, "config error: Invalid vocab line 3: missing space separator"},
      {"no_end", PipelineError::Kind::Config, "config error: Vocabulary missing required <|endoftext|> token"},
      // A vocabulary cut short would decode the ids past its end into nothing.
      {"cut_30", PipelineError::Kind::Config, "config error: Vocabulary has 6 tokens but the decoder scores 20"},
      {"cut_70", PipelineError::Kind::Config, "config error: Vocabulary has 14 tokens but the decoder scores 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto r = load(kModels / c.folder);
    ASSERT_TRUE(failed_with(r, c.kind, c.text));
  }
  // This folder has no int8 decoder, so the plain file name is expected in the log.
  LogCapture log;
  auto plain = canary_load_ok("plain");
  EXPECT_TRUE(log.contains("Loading Canary decoder from " + (kModels / "plain" / "decoder-model.onnx").string()));
}

TEST(CanaryPipeline, VocabularyLines) {
  // Covers CRLF, surrounding blanks, an empty line and duplicates. `y 7` takes id 7 from `x`, then
  // `x 8` adds `x` again, which leaves ids 3, 5, 7 and 8.
  auto v = parse_canary_vocab("<|endoftext|> 3\r\n  a b 5  \n\nx 7\ny 7\nx 8\n");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(v->end_id, 3);
  EXPECT_EQ(v->by_text.at("a b"), 5);  // split at the last space
  EXPECT_EQ(v->by_id.at(7), "y");      // a later id replaces the earlier text
  EXPECT_EQ(v->by_text.at("x"), 8);    // and a later text its earlier id
  EXPECT_EQ(v->entries, 4u);

  const std::pair<const char*, const char*> errors[] = {
      {"<|endoftext|> 1\nhello\n", "config error: Invalid vocab line 2: missing space separator"},
      {"<|endoftext|> 1\n\ntok x1\n", "config error: Invalid token ID on line 3: invalid digit found in string"},
      {"tok 99999999999999999999\n",
       "config error: Invalid token ID on line 1: number too large to fit in target type"},
      // An id no token has: the piece written for one would decode to nothing.
      {"<|endoftext|> 1\ntok -5\n", "config error: vocabulary id -5 on line 2 is not a token id (0 to 16777216)"},
      {"<|endoftext|> 1\ntok 16777217\n",
       "config error: vocabulary id 16777217 on line 2 is not a token id (0 to 16777216)"},
      {"", "config error: Vocabulary missing required <|endoftext|> token"},
  };
  for (const auto& [text, error] : errors) {
    auto r = parse_canary_vocab(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), error);
  }
  // 3 is a special token and 99 and -5 are unknown, so only `a b` and `x` remain, joined without a
  // space.
  EXPECT_EQ(ids_to_text(*v, {3, 5, 8, 99, -5}), "a bx");
}

}  // namespace
}  // namespace orvane::onnx::canary
