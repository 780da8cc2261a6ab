#pragma once
// The model registry's view of the application's settings store.

#include <memory>

#include "managers/model/model_settings.h"
#include "settings/settings_store.h"

namespace velto::models {

class StoredModelSettings final : public ModelSettings {
 public:
  explicit StoredModelSettings(std::shared_ptr<settings::SettingsStore> store) : store_(std::move(store)) {}
  ModelSelection read() override;
  void write_selected_model(const std::string& id) override;

 private:
  std::shared_ptr<settings::SettingsStore> store_;
};

}  // namespace velto::models
