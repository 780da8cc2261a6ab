#include "managers/transcription/onnx_engines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

#include "managers/transcription/testing/fakes.h"

namespace velto::transcription {
namespace {

const std::filesystem::path kParakeet = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "parakeet";
const std::filesystem::path kGigaAm = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "gigaam";
const std::filesystem::path kSenseVoice = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "sense_voice";
const std::filesystem::path kMoonshine = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "moonshine";
const std::filesystem::path kCohere = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "cohere";
const std::filesystem::path kCanary = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "canary";
const std::filesystem::path kStreaming = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "moonshine_streaming";

// A manager over the catalogue whose in-process models come from the application's own builder.
std::shared_ptr<TranscriptionManager> manager_with(std::shared_ptr<testing::FakeCatalog> catalog,
                                                   std::string language = "auto", bool translate = false) {
  ManagerDeps deps;
  deps.models = std::move(catalog);
  deps.settings = [language, translate] {
    settings::AppSettings s;
    s.selected_language = language;
    s.translate_to_english = translate;
    return s;
  };
  deps.build_engine = onnx_engine_builder();
  deps.spawn_supervisor = [] { return testing::spawn_fake_supervisor(""); };
  deps.start_idle_watcher = false;
  return TranscriptionManager::create(std::move(deps));
}

// A parakeet model (the pipelines' tiny scripted test graphs) loads in process and transcribes
// through the manager; a folder without the files fails with the family's text.
TEST(OnnxEngines, ParakeetLoadsAndTranscribesThroughTheManager) {
  auto catalog = std::make_shared<testing::FakeCatalog>();
  catalog->add({"parakeet-v3", "Parakeet", EngineType::Parakeet, true, false, false, false, {"en"}}, kParakeet / "scripted");
  catalog->add({"broken", "Broken", EngineType::Parakeet, true, false, false, false, {"en"}}, kParakeet / "missing");
  auto m = manager_with(catalog);

  Status failed = m->load_model("broken");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to load parakeet model broken: ", 0), 0u) << failed.error();

  Status loaded = m->load_model("parakeet-v3");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(m->has_in_process_engine());
  auto text = m->transcribe(std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(text) << text.error();
}

// What the manager returns comes from the recording: the "listening" graphs spell "Hi" for a
// frame held at 0.4, "." at 0.5 and "there" at 0.6, and silence as nothing.
TEST(OnnxEngines, ParakeetTranscribesWhatTheRecordingSays) {
  auto catalog = std::make_shared<testing::FakeCatalog>();
  catalog->add({"parakeet-v3", "Parakeet", EngineType::Parakeet, true, false, false, false, {"en"}},
               kParakeet / "listening");
  auto m = manager_with(catalog);
  Status loaded = m->load_model("parakeet-v3");
  ASSERT_TRUE(loaded) << loaded.error();

  std::vector<float> audio(32000, 0.0f);
  for (const auto& [first, count, level] : {std::tuple{8800, 2560, 0.4f}, {11360, 1280, 0.5f}, {21600, 2560, 0.6f}}) {
    std::fill_n(audio.begin() + first, count, level);
  }
  auto text = m->transcribe(audio);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hi. there");
  auto quiet = m->transcribe(std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(*quiet, "");
}

// A GigaAM model goes through the same builder: the "listening" graph spells "да" for each
// loud stretch of the recording, and a folder without its vocabulary fails with the family's
// text naming the missing file.
TEST(OnnxEngines, GigaAmTranscribesWhatTheRecordingSays) {
  auto catalog = std::make_shared<testing::FakeCatalog>();
  catalog->add({"giga", "GigaAM", EngineType::GigaAM, true, false, false, false, {"ru"}}, kGigaAm / "listening");
  catalog->add({"giga-broken", "GigaAM", EngineType::GigaAM, true, false, false, false, {"ru"}},
               kGigaAm / "no_vocab");
  auto m = manager_with(catalog);

  Status failed = m->load_model("giga-broken");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to load gigaam model giga-broken: model not found: " +
                                (kGigaAm / "no_vocab" / "vocab.txt").string());

  Status loaded = m->load_model("giga");
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<float> audio(32000, 0.0f);
  for (size_t first : {4800u, 16000u}) {
    for (size_t i = first; i < first + 6400; ++i)
      audio[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0));
  }
  auto text = m->transcribe(audio);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "да да");
  auto quiet = m->transcribe(std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(*quiet, "");
}

// The scripted SenseVoice graph spells the language id it is given: the manager passes the
// user's language when the family knows it and "auto" (id 0, the blank) otherwise, always with
// inverse text normalisation ("itn").
TEST(OnnxEngines, SenseVoiceGetsTheLanguageTheManagerResolves) {
  const std::vector<std::string> languages{"zh", "en", "yue", "ja", "ko"};
  const std::pair<const char*, const char*> cases[] = {
      {"ja", "ja itn hello world it's你好"},
      {"en", "en itn hello world it's你好"},
      {"auto", "itn hello world it's你好"},
      {"de", "itn hello world it's你好"},
  };
  for (const auto& [language, expected] : cases) {
    SCOPED_TRACE(language);
    auto catalog = std::make_shared<testing::FakeCatalog>();
    catalog->add({"sense-voice-int8", "SenseVoice", EngineType::SenseVoice, true, false, false, true, languages},
                 kSenseVoice / "scripted");
    auto m = manager_with(catalog, language);
    Status loaded = m->load_model("sense-voice-int8");
    ASSERT_TRUE(loaded) << loaded.error();
    auto text = m->transcribe(std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, expected);
  }
}

// A Moonshine model decodes through its cache for as many tokens as the recording's length
// allows: half a second gives three after the start id, so the long script is cut short.
TEST(OnnxEngines, MoonshineDecodesWithinTheRecordingsBudget) {
  auto catalog = std::make_shared<testing::FakeCatalog>();
  catalog->add({"moonshine-base", "Moonshine", EngineType::Moonshine, true, false, false, false, {"en"}},
               kMoonshine / "long");
  catalog->add({"moonshine-broken", "Moonshine", EngineType::Moonshine, true, false, false, false, {"en"}},
               kMoonshine / "no_vocab");
  auto m = manager_with(catalog);
  Status failed = m->load_model("moonshine-broken");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to load moonshine model moonshine-broken: config error: No vocabulary found in tokenizer.json");
  Status loaded = m->load_model("moonshine-base");
  ASSERT_TRUE(loaded) << loaded.error();
  auto text = m->transcribe(std::vector<float>(8000, 0.01f));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hi world hi");
  auto too_short = m->transcribe(std::vector<float>(1000, 0.01f));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(),
            "Moonshine transcription failed: inference error: Audio duration must be between 0.1s and 64s, got 0.06s");
}

// A streaming Moonshine model cuts the recording into 80 ms chunks: its scripted graphs name
// each chunk's length, and a graph that returns a cache of the wrong size fails with the
// family's transcription text.
TEST(OnnxEngines, MoonshineStreamingHearsTheRecordingInChunks) {
  auto catalog = std::make_shared<testing::FakeCatalog>();
  catalog->add({"moonshine-tiny-streaming-en", "Moonshine V2 Tiny", EngineType::MoonshineStreaming, true, false,
                false, false, {"en"}},
               kStreaming / "scripted");
  catalog->add({"moonshine-small-streaming-en", "Moonshine V2 Small", EngineType::MoonshineStreaming, true, false,
                false, false, {"en"}},
               kStreaming / "wide_self");
  catalog->add({"moonshine-medium-streaming-en", "Moonshine V2 Medium", EngineType::MoonshineStreaming, true, false,
                false, false, {"en"}},
               kStreaming / "vocab_zero");
  auto m = manager_with(catalog);
  Status failed = m->load_model("moonshine-medium-streaming-en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to load moonshine streaming model moonshine-medium-streaming-en: config error: Invalid streaming "
            "config: depth, decoder_dim, and vocab_size must be > 0");

  Status loaded = m->load_model("moonshine-tiny-streaming-en");
  ASSERT_TRUE(loaded) << loaded.error();
  auto text = m->transcribe(std::vector<float>(2561, 0.01f));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "one again");

  Status wide = m->load_model("moonshine-small-streaming-en");
  ASSERT_TRUE(wide) << wide.error();
  auto refused = m->transcribe(std::vector<float>(2561, 0.01f));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Moonshine streaming transcription failed: inference error: Output out_k_self holds 12 values where 6 "
            "were expected");
}

// The manager hands Canary the user's language (none for "auto") and the translate switch
// unchanged: the scripted decoder greets in the prompt's target language.
TEST(OnnxEngines, CanaryGetsTheLanguageAndTranslateSwitch) {
  struct Case {
    const char* language;
    bool translate;
    const char* text;
  };
  const Case cases[] = {
      {"auto", false, "hello world it's"},
      {"de", false, "hallo world it's"},
      {"de", true, "hello world it's"},
      {"fr", false, "bonjour world it's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.translate ? " translate" : ""));
    auto catalog = std::make_shared<testing::FakeCatalog>();
    catalog->add({"canary-180m-flash", "Canary 180M Flash", EngineType::Canary, true, true, false, true,
                  {"en", "de", "es", "fr"}},
                 kCanary / "scripted");
    auto m = manager_with(catalog, c.language, c.translate);
    Status loaded = m->load_model("canary-180m-flash");
    ASSERT_TRUE(loaded) << loaded.error();
    auto text = m->transcribe(std::vector<float>(16000, 0.01f));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
  }
  auto catalog = std::make_shared<testing::FakeCatalog>();
  catalog->add({"canary-1b-v2", "Canary 1B v2", EngineType::Canary, true, true, false, true, {"en", "es"}},
               kCanary / "scripted");
  auto m = manager_with(catalog, "es");
  ASSERT_TRUE(m->load_model("canary-1b-v2"));
  auto refused = m->transcribe(std::vector<float>(16000, 0.01f));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Canary transcription failed: config error: Prompt token not found in vocabulary: <|es|>");
}

// Cohere gets the user's language and never a translation request, even with the translate
// switch on: the scripted decoder greets in the prompt's language.
TEST(OnnxEngines, CohereGetsTheLanguageAndNoTranslation) {
  auto catalog = std::make_shared<testing::FakeCatalog>();
  catalog->add({"cohere-int8", "Cohere", EngineType::Cohere, true, false, false, true, {"en", "de", "zh"}},
               kCohere / "scripted");
  catalog->add({"cohere-broken", "Cohere", EngineType::Cohere, true, false, false, true, {"en"}}, kCohere / "no_end");
  auto m = manager_with(catalog, "de", true);
  Status failed = m->load_model("cohere-broken");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to load cohere model cohere-broken: config error: Vocabulary missing required <|endoftext|> token");
  Status loaded = m->load_model("cohere-int8");
  ASSERT_TRUE(loaded) << loaded.error();
  auto text = m->transcribe(std::vector<float>(16000, 0.01f));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hallo I'm!");
}

}  // namespace
}  // namespace velto::transcription
