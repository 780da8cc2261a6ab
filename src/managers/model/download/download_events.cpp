#include "managers/model/download/download_events.h"

#include "logging/log.h"

namespace velto::models {

DownloadProgress DownloadProgress::make(std::string model_id, uint64_t downloaded, uint64_t total) {
  DownloadProgress p{std::move(model_id), downloaded, total, 0.0};
  if (total != 0) p.percentage = double(downloaded) / double(total) * 100.0;
  return p;
}

nlohmann::ordered_json to_json(const DownloadProgress& p) {
  nlohmann::ordered_json j;
  j["model_id"] = p.model_id;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["percentage"] = p.percentage;
  return j;
}

void emit_download_progress(shell::EventEmitter& emitter, const DownloadProgress& progress) {
  emitter.emit("model-download-progress", nlohmann::json::parse(to_json(progress).dump()));
}

void emit_model_event(shell::EventEmitter& emitter, const std::string& event, const std::string& model_id) {
  emitter.emit(event, model_id);
}

void emit_model_error(shell::EventEmitter& emitter, const std::string& event, const std::string& model_id,
                      const std::string& error) {
  // nlohmann::json keeps object keys sorted, so "error" precedes "model_id".
  emitter.emit(event, nlohmann::json{{"model_id", model_id}, {"error", error}});
}

DownloadEventCallback emit_download_event(std::shared_ptr<shell::EventEmitter> emitter, std::string model_id) {
  return [emitter = std::move(emitter), model_id = std::move(model_id)](const DownloadEvent& event) {
    if (const auto* p = std::get_if<DownloadProgress>(&event))
      emit_download_progress(*emitter, *p);
    else if (std::holds_alternative<VerificationStarted>(event))
      emit_model_event(*emitter, "model-verification-started", model_id);
    else
      emit_model_event(*emitter, "model-verification-completed", model_id);
  };
}

Result<CancellationToken> begin_download(ModelManager& manager, const std::string& model_id) {
  CancellationToken token;
  {
    std::lock_guard lock(manager.cancel_tokens()->mu);
    auto [it, inserted] = manager.cancel_tokens()->tokens.try_emplace(model_id, token);
    if (!inserted) return make_error("A download of model " + model_id + " is already in progress");
  }
  std::lock_guard lock(manager.registry()->mu);
  if (ModelInfo* m = find_model_mut(manager.registry()->models, model_id)) m->is_downloading = true;
  return token;
}

void remove_own_token(CancelTokens& tokens, const std::string& model_id, const CancellationToken& token) {
  std::lock_guard lock(tokens.mu);
  auto it = tokens.tokens.find(model_id);
  if (it != tokens.tokens.end() && it->second.same_as(token)) tokens.tokens.erase(it);
}

DownloadGuard::DownloadGuard(std::shared_ptr<Registry> registry, std::shared_ptr<CancelTokens> tokens,
                             std::string model_id, CancellationToken token)
    : registry_(std::move(registry)), tokens_(std::move(tokens)), model_id_(std::move(model_id)),
      token_(std::move(token)) {}

DownloadGuard::~DownloadGuard() {
  if (disarmed_) return;
  {
    std::lock_guard lock(registry_->mu);
    if (ModelInfo* m = find_model_mut(registry_->models, model_id_)) m->is_downloading = false;
  }
  remove_own_token(*tokens_, model_id_, token_);
}

}  // namespace velto::models
