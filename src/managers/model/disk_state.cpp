/*
 * Brings the registry's records in line with the disk, the running downloads and what an engine
 * reports. The status refresh recomputes the download flags and erases discovered records whose
 * file is gone; auto-selection then reads those flags to clear a vanished selection and pick a
 * replacement. Records are read and changed under registry_->mu.
 */
#include <unordered_set>

#include "catalog/catalog.h"
#include "logging/log.h"
#include "managers/model/hf_cache.h"
#include "managers/model/model_manager.h"

namespace velto::models {
namespace fs = std::filesystem;

// cancel_tokens_->mu is released before registry_->mu is taken, but extracting_->mu is taken
// inside it. Code holding extracting_->mu must therefore not lock the registry.
void ModelManager::update_download_status() {
  // A download is live while its token is stored and not cancelled; its record keeps showing
  // "downloading" through any refresh that runs meanwhile.
  std::unordered_set<std::string> live;
  // Also holds cancelled downloads whose token is still stored: they no longer show as
  // downloading, yet their records are not erased.
  std::unordered_set<std::string> in_flight;
  {
    std::lock_guard lock(cancel_tokens_->mu);
    for (const auto& [id, token] : cancel_tokens_->tokens) {
      in_flight.insert(id);
      if (!token.is_cancelled()) live.insert(id);
    }
  }
  std::lock_guard lock(registry_->mu);
  // Ids are collected first because erasing inside the range-for would invalidate its iterator.
  std::vector<std::string> remove;
  for (auto& [id, m] : registry_->models) {
    const fs::path file = models_dir_ / m.filename;
    std::error_code ec;
    if (const auto* hf = as_hugging_face(m.source)) {
      // An empty file name would name the snapshot folder itself.
      m.is_downloaded = !m.filename.empty() && (hf_cache_file_path(hf->repo_id, hf->revision, m.filename).has_value() ||
                                                fs::exists(file, ec));
    } else if (m.is_directory) {
      bool extracting;
      {
        std::lock_guard ex_lock(extracting_->mu);
        extracting = extracting_->ids.count(id) != 0;
      }
      fs::path unpacking = models_dir_ / (m.filename + ".extracting");
      // Without a registered id the folder is treated as a leftover. extract_model_archive
      // registers the id before it creates the folder.
      if (fs::exists(unpacking, ec) && !extracting) {
        log::warn(kLogTarget, "Cleaning up interrupted extraction for model: {}", id);
        fs::remove_all(unpacking, ec);
      }
      m.is_downloaded = fs::is_directory(file, ec);
    } else {
      m.is_downloaded = !m.filename.empty() && fs::exists(file, ec);
    }
    m.is_downloading = live.count(id) != 0;
    // A missing .partial sets ec and counts as 0 bytes; success clears any error left by the calls
    // above.
    auto partial = fs::file_size(models_dir_ / (m.filename + ".partial"), ec);
    m.partial_size = ec ? 0 : partial;
    if (!m.is_downloaded && !in_flight.count(id)) {
      const auto* hf = as_hugging_face(m.source);
      if (m.is_custom || (hf && catalog::catalog_is_non_default_quant(hf->repo_id, m.filename))) remove.push_back(id);
    }
  }
  for (const auto& id : remove) registry_->models.erase(id);
}

void ModelManager::auto_select_model() {
  ModelSelection settings = context_.settings->read();
  if (!settings.selected_model.empty()) {
    bool downloaded = false;
    {
      std::lock_guard lock(registry_->mu);
      auto it = registry_->models.find(settings.selected_model);
      downloaded = it != registry_->models.end() && it->second.is_downloaded;
    }
    if (!downloaded) {
      log::info(kLogTarget, "Selected model '{}' is not available on disk; clearing selection",
                settings.selected_model);
      // The local copy is cleared too, so the code below can choose a replacement in the same
      // call.
      settings.selected_model.clear();
      context_.settings->write_selected_model("");
    }
  }
  // Only the choice of a new model waits for onboarding; a vanished selection has been cleared by
  // now.
  if (!settings.onboarding_completed) {
    log::debug(kLogTarget, "Skipping model auto-selection until onboarding is complete");
    return;
  }
  if (!settings.selected_model.empty()) return;
  for (const auto& m : get_available_models()) {
    if (!m.is_downloaded) continue;
    log::info(kLogTarget, "Auto-selecting model: {} ({})", m.id, m.name);
    context_.settings->write_selected_model(m.id);
    log::info(kLogTarget, "Successfully auto-selected model: {}", m.id);
    return;
  }
}

void ModelManager::record_engine_capabilities(const std::string& id, bool streaming, bool translate,
                                              bool lang_detect, std::vector<std::string> languages) {
  auto normalized = normalize_language_codes(languages);
  std::lock_guard lock(registry_->mu);
  ModelInfo* m = find_model_mut(registry_->models, id);
  if (!m) return;
  // For ids starting with "velto-" translation is forced off and the recorded languages stay as
  // they are; streaming and language detection are still taken from the arguments.
  const bool own_model = id.rfind("velto-", 0) == 0;
  m->supports_streaming = streaming;
  m->supports_translation = own_model ? false : translate;
  m->supports_language_detection = lang_detect;
  // An empty list keeps the languages already recorded.
  if (!normalized.empty() && !own_model) {
    m->supports_language_selection = normalized.size() > 1;
    m->supported_languages = std::move(normalized);
  }
}

}  // namespace velto::models
