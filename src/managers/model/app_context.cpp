/*
 * Gathers what the model manager needs from the application into one context, then creates the
 * manager from it. A store or resource folder that the caller leaves out is simply not set.
 */
#include "managers/model/app_context.h"

#include "lib/data_dirs.h"
#include "managers/model/stored_model_settings.h"

namespace velto::models {

ModelManagerContext app_model_manager_context(std::shared_ptr<settings::SettingsStore> store,
                                              std::shared_ptr<shell::EventEmitter> emitter,
                                              std::optional<std::filesystem::path> resource_dir) {
  ModelManagerContext ctx;
  // A callback, so the folder is looked up when asked for and not while the context is built.
  ctx.resolve_app_data_dir = []() -> Result<std::filesystem::path> { return app_data_dir(); };
  if (resource_dir) {
    // Holds its own copy of the folder, since the callback outlives the parameter.
    ctx.resolve_resource = [dir = *resource_dir](const std::string& relative) -> Result<std::filesystem::path> {
      return dir / relative;
    };
  }
  ctx.emitter = std::move(emitter);
  if (store) ctx.settings = std::make_shared<StoredModelSettings>(std::move(store));
  return ctx;
}

Result<std::shared_ptr<ModelManager>> create_app_model_manager(std::shared_ptr<shell::EventEmitter> emitter,
                                                               std::optional<std::filesystem::path> resource_dir) {
  // The process-wide store lives for the whole process; the pointer does not own it.
  std::shared_ptr<settings::SettingsStore> store(std::shared_ptr<settings::SettingsStore>(),
                                                 &settings::default_settings_store());
  // The pointer owns nothing but is not null, so the store check in app_model_manager_context
  // still passes.
  return ModelManager::create(app_model_manager_context(std::move(store), std::move(emitter), std::move(resource_dir)));
}

}  // namespace velto::models
