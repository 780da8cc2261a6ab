#pragma once
// Fetches a Hugging Face model file into the hub cache: up to four attempts with a falling
// number of streams, a stall watchdog per attempt, waits between attempts, cancellation, and a
// check of the finished file against the catalogue's size and digest.

#include <functional>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "managers/model/download/hub_client.h"
#include "managers/model/model_manager.h"

namespace velto::models {

struct HfDownloadOptions {
  DownloadTimings timings;
  // One transfer attempt; the hub client by default. Tests substitute transfers that misbehave.
  std::function<HubResult(const HubClientConfig&, const HubRequest&, HubProgress&, const CancellationToken&)> transfer;
  // The catalogue's record of a repository file (size, digest); the embedded catalogue by default.
  std::function<std::optional<catalog::QuantFile>(const std::string& repo_id, const std::string& filename)> expected_file;
};

inline constexpr int kHfAttemptStreams[4] = {4, 1, 1, 1};

// Cancellation counts as success. Blocks the calling thread.
Status download_and_install_model(ModelManager& manager, const std::string& repo_id, const std::string& revision,
                                  const ModelInfo& model, const HfDownloadOptions& options = {});

// Watches one attempt: cancels `attempt` once no progress was seen for longer than the stall
// limit. Ends when `stop` or `attempt` fires.
void download_stall_watchdog(const CancellationToken& attempt, const CancellationToken& stop,
                             const std::shared_ptr<HubProgressState>& state, const DownloadTimings& timings);

}  // namespace velto::models
