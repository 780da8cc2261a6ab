#include "managers/transcription/onnx_engines.h"

#include <gtest/gtest.h>

#include "managers/transcription/testing/fakes.h"

namespace velto::transcription {
namespace {

const std::filesystem::path kParakeet = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "parakeet";

// A parakeet model (the pipelines' tiny scripted test graphs) loads in process and transcribes
// through the manager; a folder without the files fails with the family's text.
TEST(OnnxEngines, ParakeetLoadsAndTranscribesThroughTheManager) {
  auto catalog = std::make_shared<testing::FakeCatalog>();
  catalog->add({"parakeet-v3", "Parakeet", EngineType::Parakeet, true, false, false, false, {"en"}}, kParakeet / "scripted");
  catalog->add({"broken", "Broken", EngineType::Parakeet, true, false, false, false, {"en"}}, kParakeet / "missing");
  ManagerDeps deps;
  deps.models = catalog;
  deps.settings = [] { return settings::AppSettings{}; };
  deps.build_engine = onnx_engine_builder();
  deps.spawn_supervisor = [] { return testing::spawn_fake_supervisor(""); };
  deps.start_idle_watcher = false;
  auto m = TranscriptionManager::create(std::move(deps));

  Status failed = m->load_model("broken");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to load parakeet model broken: ", 0), 0u) << failed.error();

  Status loaded = m->load_model("parakeet-v3");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(m->has_in_process_engine());
  auto text = m->transcribe(std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(text) << text.error();
}

}  // namespace
}  // namespace velto::transcription
