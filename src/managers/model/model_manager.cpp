/*
 * Assembles the model registry at start-up, answers queries from it and cancels downloads. The
 * factory fills a map from the built-in table, the catalogue, loose files and the hub cache, then
 * wraps it in a manager, migrates old files, refreshes the disk state and repairs the selection,
 * in that order. Queries hand out copies made under the registry lock, so callers never hold
 * references into the map. Cancelling takes the token lock and the registry lock one after the
 * other, never together.
 */
#include "managers/model/model_manager.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "catalog/catalog.h"
#include "logging/log.h"

namespace velto::models {
namespace fs = std::filesystem;
namespace {

// Having nothing to copy counts as success: no resolver, a failed lookup, no bundled file, or a
// file of that name already in the models folder. Only a failed copy is an error, and that makes
// create() fail.
Status copy_resource_model(const ModelManagerContext& ctx, const fs::path& models_dir) {
  const std::string name = "ggml-small.bin";
  if (!ctx.resolve_resource) return Status::success();
  auto resource = ctx.resolve_resource("resources/models/" + name);
  std::error_code ec;
  if (!resource.ok() || !fs::exists(*resource, ec) || fs::exists(models_dir / name, ec)) return Status::success();
  log::info(kLogTarget, "Migrating bundled model {} to user directory", name);
  fs::copy_file(*resource, models_dir / name, fs::copy_options::none, ec);
  if (ec) return make_error(ec.message());
  log::info(kLogTarget, "Successfully migrated {}", name);
  return Status::success();
}

// Moves the single model file into a folder of its own and puts the vocabulary beside it. It runs
// only while the old file exists and the folder does not, so a finished migration is not repeated.
Status migrate_gigaam(const ModelManagerContext& ctx, const fs::path& models_dir) {
  const fs::path old_file = models_dir / "giga-am-v3.int8.onnx";
  const fs::path new_dir = models_dir / "giga-am-v3-int8";
  std::error_code ec;
  if (!fs::exists(old_file, ec) || fs::exists(new_dir, ec)) return Status::success();
  log::info(kLogTarget, "Migrating GigaAM from single-file to directory format");
  Result<fs::path> vocab = ctx.resolve_resource ? ctx.resolve_resource("resources/models/gigaam_vocab.txt")
                                                : Result<fs::path>(make_error("no resource folder"));
  // The vocabulary path is resolved before any file is touched, so a failed lookup leaves the old
  // file in place.
  if (!vocab.ok()) return make_error("Failed to resolve GigaAM vocab path: " + vocab.error());
  log::info(kLogTarget, "Resolved vocab path: {} (exists: {})", vocab->string(), fs::exists(*vocab, ec));
  log::info(kLogTarget, "Old file: {} (exists: {})", old_file.string(), fs::exists(old_file, ec));
  log::info(kLogTarget, "New dir: {} (exists: {})", new_dir.string(), fs::exists(new_dir, ec));
  fs::create_directories(new_dir, ec);
  if (ec) return make_error(ec.message());
  fs::rename(old_file, new_dir / "model.int8.onnx", ec);
  if (ec) return make_error(ec.message());
  fs::copy_file(*vocab, new_dir / "vocab.txt", fs::copy_options::overwrite_existing, ec);
  if (ec) return make_error(ec.message());
  // The result is ignored on purpose of the flow: a leftover partial file does not fail the
  // migration.
  fs::remove(models_dir / "giga-am-v3.int8.onnx.partial", ec);
  log::info(kLogTarget, "GigaAM migration complete");
  return Status::success();
}

// IEEE 754 total order as a signed integer key.
int32_t total_order_key(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  // For a negative float the shift gives all ones, then 0x7FFFFFFF, and the XOR flips every bit
  // but the sign, so a larger magnitude yields a smaller key. Positive values pass unchanged. Thus
  // -0.0 becomes -1 and sorts just below +0.0, which is 0; a NaN also gets a fixed place, which
  // keeps the sort's ordering consistent.
  return bits ^ int32_t(uint32_t(bits >> 31) >> 1);
}

}  // namespace

ModelManager::ModelManager(ModelManagerContext context, fs::path models_dir, ModelMap models)
    : context_(std::move(context)),
      models_dir_(std::move(models_dir)),
      cancel_tokens_(std::make_shared<CancelTokens>()),
      extracting_(std::make_shared<ExtractingModels>()),
      rescan_in_progress_(std::make_shared<std::atomic<bool>>(false)),
      registry_(std::make_shared<Registry>()) {
  // No lock is needed, as no other thread can reach the registry during construction.
  registry_->models = std::move(models);
}

Result<std::shared_ptr<ModelManager>> ModelManager::create(ModelManagerContext context) {
  // Filling in defaults here lets later code use the emitter without a null check.
  if (!context.emitter) context.emitter = std::make_shared<shell::NullEmitter>();
  if (!context.settings) context.settings = std::make_shared<MemoryModelSettings>();
  if (!context.resolve_app_data_dir) return make_error("Failed to get app data dir: no data folder");
  auto data_dir = context.resolve_app_data_dir();
  if (!data_dir.ok()) return make_error("Failed to get app data dir: " + data_dir.error());
  fs::path models_dir = *data_dir / "models";
  std::error_code ec;
  if (!fs::exists(models_dir, ec)) {
    fs::create_directories(models_dir, ec);
    if (ec) return make_error(ec.message());
  }

  ModelMap map;
  for (auto& m : builtin_models()) {
    // The key is copied out first because the record, id included, is moved into the map in the
    // same call.
    std::string id = m.id;
    map.emplace(std::move(id), std::move(m));
  }
  size_t seeded = 0;
  for (const auto& entry : catalog::catalog_entries()) {
    // A built-in record wins over a catalogue entry with the same id, and the skipped entry is not
    // counted as seeded.
    if (map.count(entry.id)) continue;
    map.emplace(entry.id, catalog::model_info_from_catalog(entry, entry.default_file(), {}));
    ++seeded;
  }
  log::info(kLogTarget, "Seeded {} catalog model(s) into the registry", seeded);

  // An unreadable folder costs only the custom records; start-up goes on with the models already
  // in the map.
  if (Status s = discover_custom_models(models_dir, map); !s.ok())
    log::warn(kLogTarget, "Failed to discover custom models: {}", s.error());
  scan_hf_cache(map);

  // The constructor is private, so std::make_shared could not call it. The context is moved away
  // here, which is why the migrations below read it through the manager.
  std::shared_ptr<ModelManager> manager(new ModelManager(std::move(context), models_dir, std::move(map)));
  if (Status s = copy_resource_model(manager->context_, models_dir); !s.ok()) return make_error(s.error());
  if (Status s = migrate_gigaam(manager->context_, models_dir); !s.ok()) return make_error(s.error());
  // The refresh follows the migrations so that files they just put in place are counted, and the
  // selection is repaired last because it depends on what is downloaded.
  manager->update_download_status();
  manager->auto_select_model();
  return manager;
}

std::optional<ModelInfo> ModelManager::get_model_info(const std::string& id) const {
  std::lock_guard lock(registry_->mu);
  auto it = registry_->models.find(id);
  if (it == registry_->models.end()) return std::nullopt;
  return it->second.clone();
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::vector<ModelInfo> out;
  {
    std::lock_guard lock(registry_->mu);
    out.reserve(registry_->models.size());
    for (const auto& [id, m] : registry_->models) out.push_back(m.clone());
  }
  // Sorting happens after the lock is released, since it touches only the local copies.
  sort_models(out);
  return out;
}

void sort_models(std::vector<ModelInfo>& models) {
  std::stable_sort(models.begin(), models.end(), [](const ModelInfo& a, const ModelInfo& b) {
    uint32_t ra = recommended_rank_of(a.id), rb = recommended_rank_of(b.id);
    // Rank outweighs everything else: a ranked model comes before an unranked one even if only the
    // latter is recommended.
    if (ra != rb) return ra < rb;
    if (a.is_recommended != b.is_recommended) return a.is_recommended;
    int32_t aa = total_order_key(a.accuracy_score), ab = total_order_key(b.accuracy_score);
    if (aa != ab) return aa > ab;
    int32_t sa = total_order_key(a.speed_score), sb = total_order_key(b.speed_score);
    if (sa != sb) return sa > sb;
    return a.name < b.name;  // char_traits<char> compares as unsigned bytes
  });
}

uint32_t recommended_rank_of(const std::string& id) {
  // The two fixed ranks share a scale with the catalogue's, so an entry ranked 11 to 29 lands
  // between these models.
  if (id == "velto-hinglish-accurate") return 30;
  if (id == "velto-hinglish-fast") return 10;
  const auto& ranks = catalog::recommended_rank_map();
  auto it = ranks.find(id);
  return it == ranks.end() ? UINT32_MAX : it->second;
}

// The pointer refers into the map, so for the shared registry it may be used only while its lock
// is held, and it dies when the record is erased.
ModelInfo* find_model_mut(ModelMap& map, const std::string& id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

bool models_map_contains(const ModelMap& map, const std::string& id) { return map.count(id) != 0; }

void ModelManager::cancel_download(const std::string& id) {
  log::debug(kLogTarget, "ModelManager: cancel_download called for: {}", id);
  {
    std::lock_guard lock(cancel_tokens_->mu);
    auto it = cancel_tokens_->tokens.find(id);
    if (it != cancel_tokens_->tokens.end()) {
      // This only signals the token; the entry stays in the map here.
      it->second.cancel();
      log::info(kLogTarget, "Cancellation token triggered for: {}", id);
    } else {
      log::warn(kLogTarget, "No active download found for: {}", id);
    }
  }
  {
    std::lock_guard lock(registry_->mu);
    if (ModelInfo* m = find_model_mut(registry_->models, id)) m->is_downloading = false;
  }
  // Both locks have been released by now, so the refresh and whoever handles the event may take
  // them.
  update_download_status();
  // The event goes out even when no token was found.
  context_.emitter->emit("model-download-cancelled", id);
  log::info(kLogTarget, "Download cancellation initiated for: {}", id);
}

}  // namespace velto::models
