/*
 * Narrows the application's settings store to what the model registry needs: reads copy two fields
 * from one snapshot, and writes change a single field inside the store's update callback.
 */
#include "managers/model/stored_model_settings.h"

#include "logging/log.h"
#include "managers/model/model_manager.h"

namespace velto::models {

ModelSelection StoredModelSettings::read() {
  settings::AppSettings s = store_->get_settings();
  return {s.selected_model, s.onboarding_completed};
}

void StoredModelSettings::write_selected_model(const std::string& id) {
  auto saved = store_->update_settings([&](settings::AppSettings& s) { s.selected_model = id; });
  // The caller gets no sign of a failed save; it only reaches the log.
  if (!saved.ok()) log::warn(kLogTarget, "Failed to save the model selection: {}", saved.error());
}

}  // namespace velto::models
