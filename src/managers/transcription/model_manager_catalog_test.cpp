/*
 * Runs the catalogue against a real model registry in a temporary folder and takes one model
 * through absent, present, partial and deleted files. The steps depend on their order, since each
 * starts from the files and registry state the previous one left.
 */
#include "managers/transcription/model_manager_catalog.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velto::transcription {
namespace {

class ModelManagerCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::ModelManagerContext ctx;
    auto data = dir_.path();
    ctx.resolve_app_data_dir = [data]() -> Result<std::filesystem::path> { return data; };
    ctx.emitter = std::make_shared<shell::NullEmitter>();
    ctx.settings = std::make_shared<models::MemoryModelSettings>();
    auto m = models::ModelManager::create(ctx);
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    catalog_ = std::make_unique<ModelManagerCatalog>(manager_);
  }
  std::filesystem::path file() { return manager_->models_dir() / manager_->get_model_info("small")->filename; }

  // Declared first so that it is destroyed last, after the registry and catalogue that use its
  // folder.
  testing_support::TempDir dir_;
  std::shared_ptr<models::ModelManager> manager_;
  std::unique_ptr<ModelManagerCatalog> catalog_;
};

TEST_F(ModelManagerCatalogTest, ResolvesFilesAndExplainsWhyNot) {
  EXPECT_EQ(catalog_->get_model_path("nope").error(), "Model not found: nope");
  EXPECT_EQ(catalog_->get_model_path("small").error(), "Model not available: small");

  testing_support::write_file(file(), "GGUF");
  // Lets the registry notice the file just written; until its record says downloaded, the path
  // lookup stops at "Model not available".
  manager_->update_download_status();
  auto path = catalog_->get_model_path("small");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, file());
  auto record = catalog_->get_model_info("small");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->is_downloaded);
  EXPECT_EQ(record->engine_type, EngineType::TranscribeCpp);

  testing_support::write_file(file().string() + ".partial", "x");
  EXPECT_EQ(catalog_->get_model_path("small").error(), "Model file is incomplete: small");

  std::filesystem::remove(file().string() + ".partial");
  // No rescan follows, so the record still says downloaded and the lookup reaches the file check,
  // which then clears the flag.
  std::filesystem::remove(file());
  EXPECT_EQ(catalog_->get_model_path("small").error(), "Complete model file not found: small");
  EXPECT_FALSE(manager_->get_model_info("small")->is_downloaded);
}

}  // namespace
}  // namespace velto::transcription
