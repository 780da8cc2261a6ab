#include "onnx_pipelines/engine/active_engine.h"

#include <gtest/gtest.h>

#include "onnx_pipelines/session/accelerator.h"

namespace orvane::onnx::engine {
namespace {

const std::filesystem::path kModels = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "parakeet";
const std::filesystem::path kGigaAm = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "gigaam";
const std::filesystem::path kSenseVoice = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "sense_voice";
const std::filesystem::path kMoonshine = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "moonshine";

struct RecordingSink : LoadFailureSink {
  std::vector<std::pair<std::string, std::string>> events;
  void emit_loading_failed(const std::string& id, const std::string& text) override { events.emplace_back(id, text); }
};

TEST(BuildActiveEngine, ParakeetFolderBuildsAWorkingModel) {
  auto engine = build_active_engine(OnnxEngineType::Parakeet, kModels / "scripted");
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  auto* model = std::get_if<parakeet::ParakeetOnnxModel>(&engine.value());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->blank_id, 7);
  auto r = parakeet::transcribe(*model, std::vector<float>(48000, 0.0f));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "Hi. there hello, world");
}

TEST(BuildActiveEngine, GigaAmFolderBuildsAWorkingModel) {
  auto engine = build_active_engine(OnnxEngineType::GigaAM, kGigaAm / "no_blank");
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  auto* model = std::get_if<gigaam::GigaAmOnnxModel>(&engine.value());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->blank_id, 7);  // no "<blk>": the number of tokens
  EXPECT_EQ(model->mel.n_mels, 64u);
  EXPECT_EQ(model->mel.n_fft, 320u);
  EXPECT_EQ(model->mel.hop_length, 160u);
  EXPECT_EQ(model->mel.f_min, 0.0f);
  EXPECT_EQ(model->mel.f_max, 8000.0f);
  auto r = gigaam::transcribe(*model, std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, "привет don't");
}

// Defaults stand in for absent metadata, and a "Nano" comment switches the variant.
TEST(BuildActiveEngine, SenseVoiceFolderReadsItsMetadata) {
  struct Case {
    const char* folder;
    bool nano;
    size_t languages;
  };
  for (const auto& c : {Case{"scripted", false, 6}, Case{"lang_en_only", false, 1}, Case{"nano", true, 0}}) {
    SCOPED_TRACE(c.folder);
    auto engine = build_active_engine(OnnxEngineType::SenseVoice, kSenseVoice / c.folder);
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    auto* model = std::get_if<sense_voice::SenseVoiceOnnxModel>(&engine.value());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->is_nano, c.nano);
    EXPECT_EQ(model->languages.size(), c.languages);
    EXPECT_EQ(model->vocab_size, 28);
    EXPECT_EQ(model->lfr_window_size, 7);
    EXPECT_EQ(model->lfr_window_shift, 6);
    EXPECT_EQ(model->blank_id, 0);
    EXPECT_FALSE(model->normalize_samples);
    EXPECT_EQ(model->with_itn, 14);
    EXPECT_EQ(model->without_itn, 15);
  }
}

TEST(BuildActiveEngine, FailuresAreReportedWithTheFamilyText) {
  struct Case {
    OnnxEngineType type;
    std::filesystem::path folder;
    std::string text;
  };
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
      {OnnxEngineType::SenseVoice, kSenseVoice / "no_vocab_size",
       "Failed to load SenseVoice model m1: config error: Missing required metadata key: vocab_size"},
      {OnnxEngineType::SenseVoice, kSenseVoice / "no_tokens",
       "Failed to load SenseVoice model m1: model not found: " + (kSenseVoice / "no_tokens" / "tokens.txt").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto engine = build_active_engine(c.type, c.folder);
    ASSERT_FALSE(engine.ok());
    RecordingSink sink;
    EXPECT_EQ(load_failure_error("m1", sink, c.type, engine.error()), c.text);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0], std::make_pair(std::string("m1"), c.text));
  }
}

TEST(BuildActiveEngine, FamilyWordingOfFailureTexts) {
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
    EXPECT_EQ(load_failure_text(type, "m", err), std::string(prefix) + "config error: Missing required metadata key: vocab_size");
  }
}

TEST(BuildActiveEngine, FamiliesWithoutAPipelineFailCleanly) {
  auto engine = build_active_engine(OnnxEngineType::Cohere, kModels / "scripted");
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().to_string(), "the cohere pipeline is not available in this build");
}

TEST(BuildActiveEngine, AcceleratorSettingIsCopiedUnchanged) {
  apply_accelerator_setting(4);
  EXPECT_EQ(ort_accelerator(), OrtAccelerator::Rocm);
  apply_accelerator_setting(1);
  EXPECT_EQ(ort_accelerator(), OrtAccelerator::Cpu);
  apply_accelerator_setting(0);
  EXPECT_EQ(ort_accelerator(), OrtAccelerator::Auto);
}

}  // namespace
}  // namespace orvane::onnx::engine
