/*
 * Builds engines from small model folders and checks that each family ends up in the right variant
 * alternative with the expected settings. Several tests also run a transcription on silent audio
 * to show that the built model works. The failure tests compare whole messages, from the loader's
 * error through the family wording to what the sink receives. The last test covers the accelerator
 * setting, which needs no model.
 */
#include "onnx_pipelines/engine/active_engine.h"

#include <gtest/gtest.h>

#include "onnx_pipelines/session/accelerator.h"

namespace orvane::onnx::engine {
namespace {

// VELTO_ONNX_TEST_MODELS must be defined by the build as the root of the test models. Despite its
// general name, this path is the Parakeet folder.
const std::filesystem::path kModels = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "parakeet";
const std::filesystem::path kGigaAm = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "gigaam";
const std::filesystem::path kSenseVoice = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "sense_voice";
const std::filesystem::path kMoonshine = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "moonshine";
const std::filesystem::path kCohere = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "cohere";
const std::filesystem::path kCanary = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "canary";
const std::filesystem::path kStreaming = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "moonshine_streaming";

// Keeps each call in order as a pair of model id and text, so a test can check both the number of
// notices and their exact content.
struct RecordingSink : LoadFailureSink {
  std::vector<std::pair<std::string, std::string>> events;
  void emit_loading_failed(const std::string& id, const std::string& text) override { events.emplace_back(id, text); }
};

TEST(BuildActiveEngine, ParakeetFolderBuildsAWorkingModel) {
  auto engine = build_active_engine(OnnxEngineType::Parakeet, kModels / "scripted");
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  // get_if gives null when the variant holds another family, so the assertion after it both proves
  // the choice and guards the reads that follow.
  auto* model = std::get_if<parakeet::ParakeetOnnxModel>(&engine.value());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->blank_id, 7);
  // All 48000 samples are zero, so the expected words come from the test model and not from any
  // speech.
  auto r = parakeet::transcribe(*model, std::vector<float>(48000, 0.0f));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "Hi. there hello, world");
}

TEST(BuildActiveEngine, GigaAmFolderBuildsAWorkingModel) {
  auto engine = build_active_engine(OnnxEngineType::GigaAM, kGigaAm / "no_blank");
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  auto* model = std::get_if<gigaam::GigaAmOnnxModel>(&engine.value());
  ASSERT_NE(model, nullptr);
  // A list of seven tokens has indexes 0 to 6, so 7 cannot clash with a real token.
  EXPECT_EQ(model->blank_id, 7);  // no "<blk>": the number of tokens
  // A wrong mel setting need not make loading or running fail, so each value is checked directly.
  EXPECT_EQ(model->mel.n_mels, 64u);
  EXPECT_EQ(model->mel.n_fft, 320u);
  EXPECT_EQ(model->mel.hop_length, 160u);
  EXPECT_EQ(model->mel.f_min, 0.0f);
  EXPECT_EQ(model->mel.f_max, 8000.0f);
  auto r = gigaam::transcribe(*model, std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The expected text has both Cyrillic letters and an apostrophe, so multi-byte characters must
  // come through whole.
  EXPECT_EQ(r->text, "привет don't");
}

// Defaults stand in for absent metadata, and a "Nano" comment switches the variant.
TEST(BuildActiveEngine, SenseVoiceFolderReadsItsMetadata) {
  struct Case {
    const char* folder;
    bool nano;
    size_t languages;
  };
  // The folders differ in the variant and in how many languages they list; the nano folder is
  // expected to have none.
  for (const auto& c : {Case{"scripted", false, 6}, Case{"lang_en_only", false, 1}, Case{"nano", true, 0}}) {
    // The same assertions run for each folder, so a failure has to name the one it came from.
    SCOPED_TRACE(c.folder);
    auto engine = build_active_engine(OnnxEngineType::SenseVoice, kSenseVoice / c.folder);
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    auto* model = std::get_if<sense_voice::SenseVoiceOnnxModel>(&engine.value());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->is_nano, c.nano);
    EXPECT_EQ(model->languages.size(), c.languages);
    // From here on the values are the same for all three folders, whichever variant was chosen.
    EXPECT_EQ(model->vocab_size, 28);
    EXPECT_EQ(model->lfr_window_size, 7);
    EXPECT_EQ(model->lfr_window_shift, 6);
    EXPECT_EQ(model->blank_id, 0);
    EXPECT_FALSE(model->normalize_samples);
    EXPECT_EQ(model->with_itn, 14);
    EXPECT_EQ(model->without_itn, 15);
  }
}

// Checks values taken from the folder's configuration first, then runs the model, so a misread
// setting shows up by name before it can upset the transcription.
TEST(BuildActiveEngine, MoonshineStreamingFolderReadsItsConfig) {
  auto engine = build_active_engine(OnnxEngineType::MoonshineStreaming, kStreaming / "scripted");
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  auto* model = std::get_if<moonshine::streaming::MoonshineStreamingModel>(&engine.value());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->config.depth, 1u);
  EXPECT_EQ(model->config.vocab_size, 11u);
  EXPECT_EQ(model->config.d_model_frontend, 3u);
  EXPECT_EQ(model->config.frame_len, 80u);
  // The token list is one shorter than the configured vocab_size of 11, so neither number can be
  // assumed from the other.
  EXPECT_EQ(model->tokens.size(), 10u);
  // 2561 samples are 32 frames of 80 plus one more, so the input does not end on a frame boundary.
  auto r = moonshine::streaming::transcribe(*model, std::vector<float>(2561, 0.0f));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, "one again");
}

TEST(BuildActiveEngine, CanaryFolderChoosesItsVariant) {
  // No variant is passed to build_active_engine; it has to follow from the folder alone.
  const std::pair<const char*, canary::CanaryVariant> cases[] = {{"flash", canary::CanaryVariant::Flash},
                                                                 {"v2", canary::CanaryVariant::V2}};
  for (const auto& [folder, variant] : cases) {
    auto engine = build_active_engine(OnnxEngineType::Canary, kCanary / folder);
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    auto* model = std::get_if<canary::CanaryOnnxModel>(&engine.value());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->variant, variant);
    // Both variants get the same audio and options and must produce the same text, which leaves
    // the variant as the only expected difference.
    auto r = canary::transcribe(*model, std::vector<float>(16000, 0.0f), {"de", true});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->text, "hello world it's");
  }
}

// Follows a failed load the way the manager does: the build error goes into load_failure_error,
// and the result is compared with the full message.
TEST(BuildActiveEngine, FailuresAreReportedWithTheFamilyText) {
  struct Case {
    OnnxEngineType type;
    std::filesystem::path folder;
    std::string text;
  };
  // Paths in the expected texts are built from the same constants as the folders, so the table
  // holds wherever the test models are stored. The wording after the model id belongs to each
  // loader: for a missing folder, Parakeet names the encoder file in an inference error, while
  // Canary names the folder as a model not found.
  const Case cases[] = {
      {OnnxEngineType::Parakeet, kModels / "no_blank",
       "Failed to load parakeet model m1: Missing <blk> token in vocabulary"},
      {OnnxEngineType::Parakeet, kModels / "missing",
       "Failed to load parakeet model m1: inference error: File at `" +
           (kModels / "missing" / "encoder-model.onnx").string() + "` does not exist"},
      {OnnxEngineType::GigaAM, kGigaAm / "empty",
       "Failed to load gigaam model m1: model not found: " + (kGigaAm / "empty" / "model.onnx").string()},
      {OnnxEngineType::GigaAM, kGigaAm / "no_vocab",
       "Failed to load gigaam model m1: model not found: " + (kGigaAm / "no_vocab" / "vocab.txt").string()},
      {OnnxEngineType::Moonshine, kMoonshine / "no_vocab",
       "Failed to load moonshine model m1: config error: No vocabulary found in tokenizer.json"},
      {OnnxEngineType::Moonshine, kMoonshine / "no_decoder",
       "Failed to load moonshine model m1: model not found: " +
           (kMoonshine / "no_decoder" / "decoder_model_merged.onnx").string()},
      {OnnxEngineType::MoonshineStreaming, kStreaming / "no_depth",
       "Failed to load moonshine streaming model m1: config error: Invalid streaming config: depth, decoder_dim, and "
       "vocab_size must be > 0"},
      {OnnxEngineType::MoonshineStreaming, kStreaming / "empty_tokens",
       "Failed to load moonshine streaming model m1: config error: No tokens found in tokenizer.bin"},
      {OnnxEngineType::MoonshineStreaming, kStreaming / "no_adapter",
       "Failed to load moonshine streaming model m1: model not found: " +
           (kStreaming / "no_adapter" / "adapter.ort").string()},
      {OnnxEngineType::Canary, kCanary / "bad_line",
       "Failed to load canary model m1: config error: Invalid vocab line 3: missing space separator"},
      {OnnxEngineType::Canary, kCanary / "missing",
       "Failed to load canary model m1: model not found: " + (kCanary / "missing").string()},
      {OnnxEngineType::Cohere, kCohere / "int4_only",
       "Failed to load cohere model m1: model not found: " + (kCohere / "int4_only" / "cohere-encoder.int4.onnx").string()},
      {OnnxEngineType::SenseVoice, kSenseVoice / "no_vocab_size",
       "Failed to load SenseVoice model m1: config error: Missing required metadata key: vocab_size"},
      {OnnxEngineType::SenseVoice, kSenseVoice / "no_tokens",
       "Failed to load SenseVoice model m1: model not found: " + (kSenseVoice / "no_tokens" / "tokens.txt").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto engine = build_active_engine(c.type, c.folder);
    // This must stop the test on an unexpected success, because the lines below read the error.
    ASSERT_FALSE(engine.ok());
    // A fresh sink for each case makes the count of one below apply to that case alone.
    RecordingSink sink;
    // Checks the returned text here and the text sent to the sink below, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(load_failure_error("m1", sink, c.type, engine.error()), c.text);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0], std::make_pair(std::string("m1"), c.text));
  }
}

// Needs no model folder, as the messages are formatted from a ready-made error. This also covers
// the wording of families in isolation from how their loaders fail.
TEST(BuildActiveEngine, FamilyWordingOfFailureTexts) {
  // One error serves all the cases, so only the family name may change between the expected texts.
  const auto err = PipelineError::config("Missing required metadata key: vocab_size");
  const std::pair<OnnxEngineType, const char*> cases[] = {
      {OnnxEngineType::Parakeet, "Failed to load parakeet model m: "},
      {OnnxEngineType::Moonshine, "Failed to load moonshine model m: "},
      {OnnxEngineType::MoonshineStreaming, "Failed to load moonshine streaming model m: "},
      {OnnxEngineType::SenseVoice, "Failed to load SenseVoice model m: "},
      {OnnxEngineType::GigaAM, "Failed to load gigaam model m: "},
      {OnnxEngineType::Canary, "Failed to load canary model m: "},
      {OnnxEngineType::Cohere, "Failed to load cohere model m: "},
  };
  for (const auto& [type, prefix] : cases) {
    // Compares the whole string, so a lost "config error: " or a changed separator fails as well
    // as a wrong name.
    EXPECT_EQ(load_failure_text(type, "m", err), std::string(prefix) + "config error: Missing required metadata key: vocab_size");
  }
}

// The application refuses a Cohere vocabulary without "<|endoftext|>", which the pipeline alone
// would accept with id 3 as its end; int8 files in the "onnx" subfolder are found.
TEST(BuildActiveEngine, CohereFolderNeedsItsEndToken) {
  auto engine = build_active_engine(OnnxEngineType::Cohere, kCohere / "onnx_sub");
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  auto* model = std::get_if<cohere::CohereOnnxModel>(&engine.value());
  ASSERT_NE(model, nullptr);
  // The fallback end is also 3, so this value alone does not show that the token was found; the
  // successful build does, since it requires the token.
  EXPECT_EQ(model->end_id, 3);
  // The family's own loader accepts this folder, which shows that the refusal below comes from
  // build_active_engine.
  ASSERT_TRUE(cohere::load(kCohere / "no_end").ok());
  auto refused = build_active_engine(OnnxEngineType::Cohere, kCohere / "no_end");
  ASSERT_FALSE(refused.ok());
  // The text has no family name or model id yet; load_failure_text adds those.
  EXPECT_EQ(refused.error().to_string(), "config error: Vocabulary missing required <|endoftext|> token");
}

// Reads the choice back after each call, so every new setting must replace the one before it.
TEST(BuildActiveEngine, AcceleratorSettingIsCopiedUnchanged) {
  apply_accelerator_setting(4);
  EXPECT_EQ(ort_accelerator(), OrtAccelerator::Rocm);
  apply_accelerator_setting(1);
  EXPECT_EQ(ort_accelerator(), OrtAccelerator::Cpu);
  // Index 0 comes last, which leaves the shared choice at Auto for tests that run later in the
  // same process.
  apply_accelerator_setting(0);
  EXPECT_EQ(ort_accelerator(), OrtAccelerator::Auto);
}

}  // namespace
}  // namespace orvane::onnx::engine
