#pragma once
// The model registry as the transcription manager sees it, including the resolution of a model's
// files on disk when it is loaded or a dictation starts.

#include <memory>

#include "managers/model/model_manager.h"
#include "managers/transcription/model_catalog.h"

namespace velto::transcription {

class ModelManagerCatalog final : public ModelCatalog {
 public:
  explicit ModelManagerCatalog(std::shared_ptr<models::ModelManager> models) : models_(std::move(models)) {}

  std::optional<ModelRecord> get_model_info(const std::string& id) override;
  // The complete file or folder; a Hugging Face model is looked up in the cache first. A missing
  // file marks the model unavailable; a leftover ".partial" beside a complete Hugging Face file is
  // deleted, beside any other it makes the model incomplete.
  Result<std::filesystem::path> get_model_path(const std::string& id) override;
  void record_engine_capabilities(const std::string& id, bool streaming, bool translate, bool language_detect,
                                  const std::vector<std::string>& languages) override {
    models_->record_engine_capabilities(id, streaming, translate, language_detect, languages);
  }

 private:
  std::shared_ptr<models::ModelManager> models_;
};

}  // namespace velto::transcription
