#pragma once
// Installing a model: the `download_model` command and its flow, by the model's source.

#include <optional>
#include <string>

#include "managers/model/download/hf_download.h"
#include "managers/model/model_manager.h"

namespace velto::models {

struct DownloadOptions {
  DownloadTimings timings;
  HfDownloadOptions hf;  // its timings are replaced by `timings`
};

// Fetches, verifies and puts the model in place. Cancellation counts as success; a second
// download of a model whose download is in flight is refused. Blocks the calling thread.
Status download_model(ModelManager& manager, const std::string& model_id, const DownloadOptions& options = {});

// The command: runs the flow; on failure logs it, emits "model-download-failed" and returns the
// error text. Nothing on success.
std::optional<std::string> download_model_command(ModelManager& manager, const std::string& model_id,
                                                  const DownloadOptions& options = {});

}  // namespace velto::models
