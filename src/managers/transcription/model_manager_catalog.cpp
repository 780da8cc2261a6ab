/*
 * Answers the transcription manager from the model registry: records are copied field by field,
 * and a path is resolved against the disk on each call. The record's flags are checked first, then
 * the files; a missing file is reported to the registry, so one lookup can change later ones.
 */
#include "managers/transcription/model_manager_catalog.h"

#include <fmt/format.h>

#include "managers/model/hf_cache.h"

namespace velto::transcription {

std::optional<ModelRecord> ModelManagerCatalog::get_model_info(const std::string& id) {
  auto info = models_->get_model_info(id);
  if (!info) return std::nullopt;
  ModelRecord r;
  r.id = info->id;
  r.name = info->name;
  // Converted by number, so both enums must list the families in the same order; a value inserted
  // in one alone would select the wrong engine.
  r.engine_type = static_cast<EngineType>(static_cast<int>(info->engine_type));
  r.is_downloaded = info->is_downloaded;
  r.is_downloading = info->is_downloading;
  r.supports_streaming = info->supports_streaming;
  r.supports_language_detection = info->supports_language_detection;
  r.supported_languages = info->supported_languages;
  return r;
}

Result<std::filesystem::path> ModelManagerCatalog::get_model_path(const std::string& id) {
  namespace fs = std::filesystem;
  auto info = models_->get_model_info(id);
  if (!info) return make_error(fmt::format("Model not found: {}", id));
  // Tested before the downloading flag, so a model being fetched that is not yet marked downloaded
  // gets this message.
  if (!info->is_downloaded) return make_error(fmt::format("Model not available: {}", id));
  if (info->is_downloading) return make_error(fmt::format("Model is currently downloading: {}", id));
  const fs::path path = models_->models_dir() / info->filename;
  const fs::path partial = models_->models_dir() / (info->filename + ".partial");
  // With an error code the checks below return false instead of throwing, so an unreadable path
  // counts as missing.
  std::error_code ec;
  if (const auto* hf = models::as_hugging_face(info->source)) {
    if (auto cached = models::hf_cache_file_path(hf->repo_id, hf->revision, info->filename)) return *cached;
    if (!fs::exists(path, ec)) {
      models_->mark_model_unavailable(id);
      return make_error(fmt::format("Complete model file not found in HF cache or models dir: {}", id));
    }
    fs::remove(partial, ec);
    return path;
  }
  if (info->is_directory) {
    if (!fs::is_directory(path, ec)) {
      models_->mark_model_unavailable(id);
      return make_error(fmt::format("Complete model directory not found: {}", id));
    }
    // The record stays marked as downloaded here, so a later call can succeed once the partial is
    // gone.
    if (fs::exists(partial, ec)) return make_error(fmt::format("Model directory is incomplete: {}", id));
    return path;
  }
  if (!fs::exists(path, ec)) {
    models_->mark_model_unavailable(id);
    return make_error(fmt::format("Complete model file not found: {}", id));
  }
  if (fs::exists(partial, ec)) return make_error(fmt::format("Model file is incomplete: {}", id));
  return path;
}

}  // namespace velto::transcription
