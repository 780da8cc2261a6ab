#pragma once
// The model registry's context inside the running application: the data folder of
// lib/data_dirs.h, the settings store, the front end's emitter and the resource folder.

#include <filesystem>
#include <memory>
#include <optional>

#include "managers/model/model_manager.h"
#include "settings/settings_store.h"

namespace velto::models {

// `resource_dir` holds "resources/models/..." (the bundled model and vocabulary files); without
// one nothing is migrated from resources.
ModelManagerContext app_model_manager_context(std::shared_ptr<settings::SettingsStore> store,
                                              std::shared_ptr<shell::EventEmitter> emitter,
                                              std::optional<std::filesystem::path> resource_dir);

// The application's registry: its models folder in the data folder, its selection in the
// process-wide settings store.
Result<std::shared_ptr<ModelManager>> create_app_model_manager(std::shared_ptr<shell::EventEmitter> emitter,
                                                               std::optional<std::filesystem::path> resource_dir);

}  // namespace velto::models
