// Deleting a model's files from the models folder and the Hugging Face cache.
#include "catalog/catalog.h"
#include "logging/log.h"
#include "managers/model/hf_cache.h"
#include "managers/model/model_manager.h"

namespace velto::models {
namespace fs = std::filesystem;
namespace {

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// The repository folder of a snapshot path ".../models--x--y/snapshots/<commit>/<filename>":
// one level up per component of the file name, then the commit and "snapshots".
fs::path repository_of(const fs::path& snapshot, const std::string& filename) {
  fs::path repo = snapshot;
  size_t levels = 2;
  for (const auto& part : fs::path(filename)) {
    (void)part;
    ++levels;
  }
  for (size_t i = 0; i < levels; ++i) repo = repo.parent_path();
  return repo;
}

// True when `inner` is `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The content file a snapshot link points at, when it lies in the repository's "blobs" folder.
// A link whose target is anywhere else (a hand-made cache, a link to the user's own files) is
// never followed for deletion.
std::optional<fs::path> blob_of_link(const fs::path& snapshot, const fs::path& repo) {
  std::error_code ec;
  const fs::path link = fs::read_symlink(snapshot, ec);
  if (ec) return std::nullopt;
  const fs::path target = (link.is_absolute() ? link : snapshot.parent_path() / link).lexically_normal();
  const fs::path folder = fs::weakly_canonical(target.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path blobs = fs::weakly_canonical(repo / "blobs", ec);
  if (ec || !is_within(folder, blobs)) {
    log::warn(kLogTarget, "Not deleting {}: the link points outside the cache's blobs folder {}", quoted(target),
              quoted(repo / "blobs"));
    return std::nullopt;
  }
  return folder / target.filename();
}

// Deletes a model file when it exists; `counted` notes that something was deleted.
Status remove_model_file(const fs::path& path, bool& counted) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  log::info(kLogTarget, "Deleting model file at: {}", quoted(path));
  fs::remove(path, ec);
  if (ec) return make_error(ec.message());
  counted = true;
  return {};
}

}  // namespace

Status ModelManager::delete_model(const std::string& id) {
  log::debug(kLogTarget, "ModelManager: delete_model called for: {}", id);
  std::optional<ModelInfo> info = get_model_info(id);
  if (!info) return make_error("Model not found: " + id);
  log::debug(kLogTarget, "ModelManager: Found model info: {} ({})", info->id, info->filename);
  const fs::path model_path = models_dir_ / info->filename;
  const fs::path partial_path = models_dir_ / (info->filename + ".partial");
  std::error_code ec;

  if (const HuggingFaceSource* hf = as_hugging_face(info->source)) {
    const bool non_default = catalog::catalog_is_non_default_quant(hf->repo_id, info->filename);
    bool deleted = false;
    if (auto snapshot = hf_cache_file_path(hf->repo_id, hf->revision, info->filename)) {
      const fs::path repo = repository_of(*snapshot, info->filename);
      if (non_default) {
        if (fs::is_symlink(fs::symlink_status(*snapshot, ec))) {
          if (auto blob = blob_of_link(*snapshot, repo)) {
            log::info(kLogTarget, "Deleting HF cache blob at: {}", quoted(*blob));
            fs::remove(*blob, ec);
          }
        }
        log::info(kLogTarget, "Deleting HF cache file at: {}", quoted(*snapshot));
        if (fs::remove(*snapshot, ec) && !ec) deleted = true;
      } else {
        const std::string name = repo.filename().string();
        if (name.rfind("models--", 0) == 0 && fs::is_directory(repo, ec)) {
          log::info(kLogTarget, "Deleting HF cache repo at: {}", quoted(repo));
          fs::remove_all(repo, ec);
          if (ec) return make_error(ec.message());
          deleted = true;
        }
      }
    }
    for (const fs::path& path : {model_path, partial_path})
      if (Status s = remove_model_file(path, deleted); !s.ok()) return s;
    if (!deleted)
      log::debug(kLogTarget, "ModelManager: no HF cache/model files found on disk for {}; clearing stale entry", id);
    if (non_default) {
      std::lock_guard lock(registry_->mu);
      registry_->models.erase(id);
    }
    update_download_status();
    context_.emitter->emit("model-deleted", id);
    return {};
  }

  log::debug(kLogTarget, "ModelManager: Model path: {}", quoted(model_path));
  log::debug(kLogTarget, "ModelManager: Partial path: {}", quoted(partial_path));
  bool deleted = false;
  if (info->is_directory) {
    // A plain file where the model's folder should be is not the model: it is left alone.
    if (fs::is_directory(fs::symlink_status(model_path, ec))) {
      log::info(kLogTarget, "Deleting model directory at: {}", quoted(model_path));
      fs::remove_all(model_path, ec);
      if (ec) return make_error(ec.message());
      log::info(kLogTarget, "Model directory deleted successfully");
      deleted = true;
    }
  } else if (fs::exists(fs::symlink_status(model_path, ec))) {
    log::info(kLogTarget, "Deleting model file at: {}", quoted(model_path));
    fs::remove(model_path, ec);
    if (ec) return make_error(ec.message());
    log::info(kLogTarget, "Model file deleted successfully");
    deleted = true;
  }
  if (fs::exists(fs::symlink_status(partial_path, ec))) {
    log::info(kLogTarget, "Deleting partial file at: {}", quoted(partial_path));
    fs::remove(partial_path, ec);
    if (ec) return make_error(ec.message());
    log::info(kLogTarget, "Partial file deleted successfully");
  } else if (!deleted) {
    log::debug(kLogTarget, "ModelManager: no files found on disk for {}; clearing stale entry", id);
  }
  if (info->is_custom) {
    std::lock_guard lock(registry_->mu);
    registry_->models.erase(id);
    log::debug(kLogTarget, "ModelManager: removed custom model from available models");
  } else {
    update_download_status();
    log::debug(kLogTarget, "ModelManager: download status updated");
  }
  context_.emitter->emit("model-deleted", id);
  return {};
}

}  // namespace velto::models
