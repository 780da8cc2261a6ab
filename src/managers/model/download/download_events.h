#pragma once
// What every model download shares: progress records, the event callback, the events sent to
// the front end, and the guard that leaves a model's download state consistent on every way out.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "managers/model/cancellation_token.h"
#include "managers/model/model_manager.h"
#include "platform/shell/event_emitter.h"

namespace velto::models {

struct DownloadProgress {
  std::string model_id;
  uint64_t downloaded = 0;
  uint64_t total = 0;       // 0 when unknown
  double percentage = 0.0;  // 0.0 when total is 0

  static DownloadProgress make(std::string model_id, uint64_t downloaded, uint64_t total);
};

nlohmann::ordered_json to_json(const DownloadProgress& progress);

struct VerificationStarted {};
struct VerificationCompleted {};
using DownloadEvent = std::variant<DownloadProgress, VerificationStarted, VerificationCompleted>;
using DownloadEventCallback = std::function<void(const DownloadEvent&)>;

void emit_download_progress(shell::EventEmitter& emitter, const DownloadProgress& progress);
void emit_model_event(shell::EventEmitter& emitter, const std::string& event, const std::string& model_id);
// Emits "error" and "model_id" (keys sorted) under the event name.
void emit_model_error(shell::EventEmitter& emitter, const std::string& event, const std::string& model_id,
                      const std::string& error);
// The URL download's callback: progress and verification events for one model.
DownloadEventCallback emit_download_event(std::shared_ptr<shell::EventEmitter> emitter, std::string model_id);

// Marks a model as downloading and stores its token; refuses when a download of the model is
// already in flight. On success the returned token is the download's.
Result<CancellationToken> begin_download(ModelManager& manager, const std::string& model_id);

// Clears the model's downloading flag and removes its token when the flow leaves by any way
// other than success. Removes only the token it was made with, never a later download's.
class DownloadGuard {
 public:
  DownloadGuard(std::shared_ptr<Registry> registry, std::shared_ptr<CancelTokens> tokens, std::string model_id,
                CancellationToken token);
  ~DownloadGuard();
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  void disarm() { disarmed_ = true; }

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<CancelTokens> tokens_;
  std::string model_id_;
  CancellationToken token_;
  bool disarmed_ = false;
};

// Removes the model's token if it is still `token`.
void remove_own_token(CancelTokens& tokens, const std::string& model_id, const CancellationToken& token);

}  // namespace velto::models
