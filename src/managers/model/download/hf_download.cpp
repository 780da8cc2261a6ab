#include "managers/model/download/hf_download.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "managers/model/download/download_events.h"
#include "managers/model/download/download_failure.h"
#include "managers/model/download/download_timings.h"
#include "managers/model/download/url_download.h"
#include "managers/model/hf_cache.h"
#include "utils/task_threads.h"

namespace velto::models {
namespace fs = std::filesystem;
namespace {

// Keeps transfers that outlived their download (see below) until they end.
class StragglerOwner {
 public:
  void adopt(std::unique_ptr<TaskThreads> threads) {
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(threads));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<TaskThreads>> threads_;  // guarded by mu_
};

StragglerOwner& straggler_owner() {
  static StragglerOwner owner;
  return owner;
}

// The transfer's answer, handed from its thread to the attempt loop.
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<HubResult> result;  // guarded by mu
};

// Waits for the handoff or for `token`; true when the result arrived.
bool wait_result(Handoff& h, const CancellationToken* token, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(h.mu);
  for (;;) {
    if (h.result) return true;
    if (token && token->is_cancelled()) return false;
    if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) return false;
    h.cv.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Checks a finished cache file against the catalogue's digest; deletes it (blob and snapshot
// entry) on a mismatch so that it is never taken for a complete model. Only a file with a
// recorded digest is checked: without one the catalogue's size may be an estimate, and a file
// refused for differing from an estimate could never be downloaded.
Status verify_cached_file(const fs::path& snapshot, const std::optional<catalog::QuantFile>& expected,
                          const std::string& model_id) {
  if (!expected || !expected->sha256) return Status::success();
  std::error_code ec;
  const fs::path blob = fs::canonical(snapshot, ec);
  auto discard = [&] {
    std::error_code e;
    if (!blob.empty()) fs::remove(blob, e);
    fs::remove(snapshot, e);
  };
  const std::string corrupt = "Download verification failed for model " + model_id + ": file is corrupt. Please retry.";
  uint64_t size = fs::file_size(snapshot, ec);
  if (ec || size != expected->size_bytes) {
    log::warn(kLogTarget, "Size mismatch for model {}: expected {}, got {}", model_id, expected->size_bytes,
              ec ? 0 : size);
    discard();
    return make_error(ErrorCode::Corrupt, corrupt);
  }
  auto digest = file_sha256(snapshot);
  if (!digest.ok() || *digest != *expected->sha256) {
    log::warn(kLogTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id, *expected->sha256,
              digest.ok() ? *digest : digest.error());
    discard();
    return make_error(ErrorCode::Corrupt, corrupt);
  }
  log::info(kLogTarget, "SHA256 verified for model {}", model_id);
  return Status::success();
}

}  // namespace

void download_stall_watchdog(const CancellationToken& attempt, const CancellationToken& stop,
                             const std::shared_ptr<HubProgressState>& state, const DownloadTimings& timings) {
  for (;;) {
    if (stop.wait_for(timings.watchdog_interval, *timings.clock)) return;
    if (attempt.is_cancelled()) return;
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard lock(state->mu);
      last = state->last_progress;
    }
    auto now = timings.clock->now();
    auto idle = now > last ? now - last : std::chrono::steady_clock::duration::zero();
    if (idle > timings.stall_limit) {
      attempt.cancel();
      return;
    }
  }
}

Status download_and_install_model(ModelManager& manager, const std::string& repo_id, const std::string& revision,
                                  const ModelInfo& model, const HfDownloadOptions& options) {
  const std::string& id = model.id;
  if (model.filename.empty()) return make_error("No file to download for model " + id);
  std::error_code ec;
  if (hf_cache_file_path(repo_id, revision, model.filename) ||
      (!model.filename.empty() && fs::exists(manager.models_dir() / model.filename, ec))) {
    manager.update_download_status();
    emit_model_event(manager.emitter(), "model-download-complete", id);
    return Status::success();
  }
  auto started = begin_download(manager, id);
  if (!started.ok()) return make_error(started.error());
  const CancellationToken download = *started;
  DownloadGuard guard(manager.registry(), manager.cancel_tokens(), id, download);
  log::info(kLogTarget, "Downloading HF model {} from {}@{} ({})", id, repo_id, revision, model.filename);

  auto transfer = options.transfer ? options.transfer : &hub_download_with_progress;
  auto expected_file = options.expected_file ? options.expected_file
                                             : [](const std::string& r, const std::string& f) { return catalog::catalog_file(r, f); };
  const int attempts = int(std::size(kHfAttemptStreams));
  std::string last_error;
  ErrorCode last_code = ErrorCode::Unknown;
  bool succeeded = false;
  int n = 1;
  for (;; ++n) {
    const int streams = kHfAttemptStreams[n - 1];
    log::info(kLogTarget, "HF download attempt {}/{} for {} using {} concurrent stream(s)", n, attempts, id, streams);
    auto config = HubClientConfig::from_env();
    if (!config.ok()) return make_error("Failed to init Hugging Face API: " + config.error());
    config->streams = streams;
    config->timings = options.timings;

    auto state = std::make_shared<HubProgressState>();
    CancellationToken attempt = download.child_token();
    CancellationToken watchdog_stop;
    std::thread watchdog(download_stall_watchdog, attempt, watchdog_stop, state, options.timings);

    auto handoff = std::make_shared<Handoff>();
    auto emitter = manager.emitter_ptr();
    auto worker = std::make_unique<TaskThreads>("hub transfer");
    Status started = worker->spawn([handoff, transfer, cfg = *config, req = HubRequest{repo_id, revision, model.filename},
                                    progress = HubProgress(emitter, id, state, options.timings.progress_interval,
                                                           options.timings.clock),
                                    attempt]() mutable {
      HubResult r = transfer(cfg, req, progress, attempt);
      std::lock_guard lock(handoff->mu);
      handoff->result = std::move(r);
      handoff->cv.notify_all();
    });
    if (!started) {
      std::lock_guard lock(handoff->mu);
      handoff->result = HubResult{std::nullopt, HubError{HubErrorKind::Io, started.error()}};
    }
    std::optional<HubResult> outcome;
    if (wait_result(*handoff, &attempt, std::chrono::milliseconds(0)) ||
        wait_result(*handoff, nullptr, options.timings.grace)) {
      worker->join();
      outcome = std::move(handoff->result);
    } else {
      // The transfer ignored its token past the grace period; it is left to finish on its own,
      // which its connection and response time-outs bound. Its thread goes to the process-wide
      // owner of such stragglers, joined when the process's static objects go.
      straggler_owner().adopt(std::move(worker));
    }
    watchdog_stop.cancel();
    watchdog.join();

    const bool was_cancelled = !outcome || (outcome->error && outcome->error->kind == HubErrorKind::Cancelled);
    if (outcome && outcome->ok()) {
      if (Status v = verify_cached_file(*outcome->path, expected_file(repo_id, model.filename), id); !v.ok())
        return user_download_error(std::move(v).take_error(), id, model.name);
      succeeded = true;
      break;
    }
    std::string error;
    if (was_cancelled) {
      if (download.is_cancelled()) {
        log::info(kLogTarget, "HF download cancelled for: {}", id);
        return Status::success();
      }
      error = "transfer stalled: no progress for " + seconds_text(options.timings.stall_limit) + "s";
      last_error = error;
      last_code = ErrorCode::TimedOut;
      if (streams == 1 || n == attempts) break;
      log::warn(kLogTarget,
                "HF download attempt {}/{} stalled for {} using {} concurrent stream(s); retrying with {} stream(s) in {}s",
                n, attempts, id, streams, kHfAttemptStreams[n], 1 << n);
    } else {
      error = outcome->error->debug_text();
      last_error = error;
      last_code = outcome->error->error_code();
      // Without a network, or with an answer that would come again, the next attempts could
      // only spin for the waits between them.
      if (n == attempts || !download_may_recover(last_code)) break;
      log::warn(kLogTarget,
                "HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; retrying with {} stream(s) in {}s",
                n, attempts, id, streams, error, kHfAttemptStreams[n], 1 << n);
    }
    if (download.wait_for(options.timings.retry_unit * (1 << n), *options.timings.clock)) {
      log::info(kLogTarget, "HF download cancelled for: {}", id);
      return Status::success();
    }
  }
  if (!succeeded) {
    return user_download_error(
        make_error(last_code, "Hugging Face download failed after " + std::to_string(n) + " attempt(s): " + last_error),
        id, model.name);
  }
  guard.disarm();
  manager.update_download_status();
  remove_own_token(*manager.cancel_tokens(), id, download);
  // The refresh above ran while the token was still stored.
  {
    std::lock_guard lock(manager.registry()->mu);
    if (ModelInfo* m = find_model_mut(manager.registry()->models, id)) m->is_downloading = false;
  }
  emit_model_event(manager.emitter(), "model-download-complete", id);
  log::info(kLogTarget, "HF model {} downloaded", id);
  return Status::success();
}

}  // namespace velto::models
