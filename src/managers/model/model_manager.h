#pragma once
// The registry of every speech model the application knows: built-in models, the embedded
// catalogue, loose files in the models folder and models in the Hugging Face cache.
//
// Created once at start-up and shared for the life of the process. Every public method may be
// called from any thread. Lock order: the registry before the extracting set; the registry and
// the cancel tokens are never held together.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "managers/model/cancellation_token.h"
#include "managers/model/model_info.h"
#include "managers/model/model_settings.h"
#include "platform/shell/event_emitter.h"
#include "utils/result.h"

namespace velto::models {

inline constexpr const char* kLogTarget = "nodra_app_lib::managers::model";

using ModelMap = std::unordered_map<std::string, ModelInfo>;

struct Registry {
  std::mutex mu;
  ModelMap models;  // guarded by mu; key == record id
};

struct CancelTokens {
  std::mutex mu;
  std::unordered_map<std::string, CancellationToken> tokens;  // guarded by mu; one per download in flight
};

struct ExtractingModels {
  std::mutex mu;
  std::unordered_set<std::string> ids;  // guarded by mu
};

// What the manager needs of the application around it.
struct ModelManagerContext {
  // The application data folder; "models" goes under it.
  std::function<Result<std::filesystem::path>()> resolve_app_data_dir;
  // Resolves a path such as "resources/models/ggml-small.bin" against the resource folder.
  // Absent or failing: nothing is migrated from resources.
  std::function<Result<std::filesystem::path>(const std::string&)> resolve_resource;
  std::shared_ptr<shell::EventEmitter> emitter;
  std::shared_ptr<ModelSettings> settings;
};

class ModelManager {
 public:
  // Builds the registry, runs the start-up migrations, refreshes the disk state and repairs the
  // selection. Fails when the data folder cannot be resolved or the models folder made, or a
  // migration's file work fails.
  static Result<std::shared_ptr<ModelManager>> create(ModelManagerContext context);

  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  std::optional<ModelInfo> get_model_info(const std::string& id) const;
  // Every record, in recommended order.
  std::vector<ModelInfo> get_available_models() const;

  // Recomputes is_downloaded, is_downloading and partial_size of every record, removes stale
  // unpacking folders and drops discovered records whose files are gone.
  void update_download_status();
  // Clears a selection that is not on disk; after onboarding, selects the first downloaded model.
  void auto_select_model();
  void record_engine_capabilities(const std::string& id, bool streaming, bool translate, bool lang_detect,
                                  std::vector<std::string> languages);
  // A model's files were not found at load time: drop a discovered record, else mark it missing.
  void mark_model_unavailable(const std::string& id);
  // Scans the models folder and the Hugging Face cache again, adds what is new, refreshes and
  // announces "models-updated". A second rescan while one runs is skipped.
  void rescan_models();
  // Cancels the model's download token (if any) and clears the record's downloading state.
  void cancel_download(const std::string& id);
  // Deletes the model's files: its file or folder and partial file in the models folder and its
  // Hugging Face cache entry (the whole repository folder for a catalogue default, else only the
  // snapshot link and its blob). Custom records and non-default quantisations leave the
  // registry; the others become "not downloaded". Emits "model-deleted" on success. Errors:
  // "Model not found: {}", or the text of a failed deletion (files deleted before it stay
  // deleted, the registry is not updated and nothing is emitted). Blocks on the file system.
  Status delete_model(const std::string& id);

  // Adds records for loose model files; an error only when the folder exists but cannot be listed.
  static Status discover_custom_models(const std::filesystem::path& models_dir, ModelMap& map);
  // Adds records for speech-model GGUF files in the Hugging Face cache.
  static void scan_hf_cache(ModelMap& map);

  const std::filesystem::path& models_dir() const { return models_dir_; }
  shell::EventEmitter& emitter() const { return *context_.emitter; }
  const std::shared_ptr<shell::EventEmitter>& emitter_ptr() const { return context_.emitter; }
  const std::shared_ptr<Registry>& registry() const { return registry_; }
  const std::shared_ptr<CancelTokens>& cancel_tokens() const { return cancel_tokens_; }
  const std::shared_ptr<ExtractingModels>& extracting_models() const { return extracting_; }

 private:
  ModelManager(ModelManagerContext context, std::filesystem::path models_dir, ModelMap models);

  ModelManagerContext context_;
  std::filesystem::path models_dir_;
  std::shared_ptr<CancelTokens> cancel_tokens_;
  std::shared_ptr<ExtractingModels> extracting_;
  std::shared_ptr<std::atomic<bool>> rescan_in_progress_;
  std::shared_ptr<Registry> registry_;
};

// The eighteen built-in models, in table order.
std::vector<ModelInfo> builtin_models();

ModelInfo* find_model_mut(ModelMap& map, const std::string& id);
bool models_map_contains(const ModelMap& map, const std::string& id);
// Sort rank of an id; 4294967295 when it has none.
uint32_t recommended_rank_of(const std::string& id);
// The registry's order: rank, recommended first, accuracy and speed descending, name.
void sort_models(std::vector<ModelInfo>& models);

}  // namespace velto::models
