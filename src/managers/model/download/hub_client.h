#pragma once
// One attempt at fetching a file of a Hugging Face repository into the hub cache, in the hub
// client's own layout (blobs, snapshots, refs), with progress callbacks and cancellation.
// Requests never carry an authorization header.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "managers/model/cancellation_token.h"
#include "managers/model/download/download_events.h"
#include "managers/model/download/download_timings.h"
#include "utils/result.h"

namespace velto::models {

struct HubClientConfig {
  std::string endpoint;               // "https://huggingface.co" unless HF_ENDPOINT says otherwise
  std::filesystem::path cache_root;   // the first hub cache root
  int streams = 1;                    // concurrent range requests
  DownloadTimings timings;            // range size, lock retries, response limit

  // From the environment; fails on an endpoint that is not an http(s) URL.
  static Result<HubClientConfig> from_env();
};

struct HubRequest {
  std::string repo_id;
  std::string revision;
  std::string filename;  // path inside the repository
};

// Shared by an attempt's progress callbacks and its stall watchdog.
struct HubProgressState {
  std::mutex mu;
  uint64_t total = 0;                                                    // guarded by mu
  uint64_t downloaded = 0;                                               // guarded by mu
  std::chrono::steady_clock::time_point last_emit = std::chrono::steady_clock::now();      // guarded by mu
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();  // guarded by mu
};

// The program's progress object; the client calls init once, update per chunk (concurrently
// from its range requests) and finish once.
class HubProgress {
 public:
  HubProgress(std::shared_ptr<shell::EventEmitter> emitter, std::string model_id,
              std::shared_ptr<HubProgressState> state, std::chrono::milliseconds interval = std::chrono::milliseconds(100),
              Clock* clock = &real_clock())
      : emitter_(std::move(emitter)),
        model_id_(std::move(model_id)),
        state_(std::move(state)),
        interval_(interval),
        clock_(clock) {}
  void init(uint64_t size, const std::string& filename);
  void update(uint64_t bytes);
  void finish();

 private:
  void emit(uint64_t downloaded, uint64_t total);
  std::shared_ptr<shell::EventEmitter> emitter_;
  std::string model_id_;
  std::shared_ptr<HubProgressState> state_;
  std::chrono::milliseconds interval_;
  Clock* clock_;
};

enum class HubErrorKind { MissingHeader, InvalidHeader, RequestFailed, ParseInt, Io, LockAcquisition, Cancelled, Checksum };

struct HubError {
  HubErrorKind kind;
  std::string detail;
  // What the failure means to the user, when the kind alone does not say (a request that failed
  // for want of a network, a full disk); see error_code().
  ErrorCode code = ErrorCode::Unknown;
  // "Download cancelled" for cancellation; otherwise the kind's name with its detail.
  std::string debug_text() const;
  // `code` when set, else the kind's: Unavailable for a failed request, Corrupt for an answer or
  // file that is not what was expected, Io, Busy for the lock, Cancelled.
  ErrorCode error_code() const;
};

struct HubResult {
  std::optional<std::filesystem::path> path;  // the snapshot entry on success
  std::optional<HubError> error;
  bool ok() const { return path.has_value(); }
};

// The resolve URL: "<endpoint>/<repo>/resolve/<revision with / as %2F>/<file>".
std::string hub_resolve_url(const std::string& endpoint, const HubRequest& request);

// Every ranged answer must carry the Content-Range of its request, and the finished file must
// hash to its blob identity (the SHA-256 of the file for a 64-digit ETag, the git blob SHA-1 for
// a 40-digit one) before it is renamed into place: otherwise the part file is deleted and the
// attempt fails, so that a content-addressed name never holds other bytes.
HubResult hub_download_with_progress(const HubClientConfig& config, const HubRequest& request, HubProgress& progress,
                                     const CancellationToken& cancel);

}  // namespace velto::models
