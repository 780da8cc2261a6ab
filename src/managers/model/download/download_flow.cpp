#include "managers/model/download/download_flow.h"

#include "logging/log.h"
#include "managers/model/download/archive_extract.h"
#include "managers/model/download/download_events.h"
#include "managers/model/download/download_failure.h"
#include "managers/model/download/url_download.h"

namespace velto::models {
namespace fs = std::filesystem;

Status download_model(ModelManager& manager, const std::string& model_id, const DownloadOptions& options) {
  auto record = manager.get_model_info(model_id);
  if (!record) return make_error("Model not found: " + model_id);
  if (is_local(record->source)) return make_error("No download source for model");
  if (const auto* hf = as_hugging_face(record->source)) {
    HfDownloadOptions hf_options = options.hf;
    hf_options.timings = options.timings;
    return download_and_install_model(manager, hf->repo_id, hf->revision, *record, hf_options);
  }
  const UrlSource& url = *as_url(record->source);
  const fs::path model_path = manager.models_dir() / record->filename;
  const fs::path partial_path = manager.models_dir() / (record->filename + ".partial");
  std::error_code ec;
  if (!record->filename.empty() && fs::exists(fs::symlink_status(model_path, ec))) {
    fs::remove(partial_path, ec);
    manager.update_download_status();
    return Status::success();
  }
  auto started = begin_download(manager, model_id);
  if (!started.ok()) return make_error(started.error());
  const CancellationToken token = *started;
  DownloadGuard guard(manager.registry(), manager.cancel_tokens(), model_id, token);

  auto outcome = download_url_with_resume({model_id, url.url, partial_path, std::nullopt, url.sha256},
                                          emit_download_event(manager.emitter_ptr(), model_id), token, options.timings);
  if (!outcome.ok()) return user_download_error(std::move(outcome).take_error(), model_id, record->name);
  if (*outcome == DownloadOutcome::Cancelled) {
    log::info(kLogTarget, "Download cancelled for: {}", model_id);
    return Status::success();
  }
  if (!record->is_directory) {
    fs::rename(partial_path, model_path, ec);
    if (ec) return user_download_error(error_from(ec, "putting the model in place"), model_id, record->name);
  } else if (Status s = extract_model_archive(manager, model_id, record->filename, partial_path, model_path); !s.ok()) {
    return s;
  }
  guard.disarm();
  {
    std::lock_guard lock(manager.registry()->mu);
    if (ModelInfo* m = find_model_mut(manager.registry()->models, model_id)) {
      m->is_downloaded = true;
      m->is_downloading = false;
      m->partial_size = 0;
    }
  }
  remove_own_token(*manager.cancel_tokens(), model_id, token);
  emit_model_event(manager.emitter(), "model-download-complete", model_id);
  log::info(kLogTarget, "Successfully downloaded model {} to {}", model_id, model_path.string());
  return Status::success();
}

std::optional<std::string> download_model_command(ModelManager& manager, const std::string& model_id,
                                                  const DownloadOptions& options) {
  Status s = download_model(manager, model_id, options);
  if (s.ok()) return std::nullopt;
  log::error("nodra_app_lib::commands::models", "Model download failed for {}: {}", model_id, s.error());
  emit_model_error(manager.emitter(), "model-download-failed", model_id, s.error());
  return s.error();
}

}  // namespace velto::models
