#pragma once
// The models a post-processing provider offers, for the settings page's model picker
// (command `fetch_post_process_models`). Blocking; call it off the main thread.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm_client/http_client.h"
#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::llm_client {

Result<std::vector<std::string>> fetch_post_process_models(const settings::AppSettings& settings,
                                                           const std::string& provider_id, Timeouts timeouts = {});

// Names from a model-list body: {"data": [{"id"|"name": ...}]} or ["name", ...]; anything
// else yields nothing.
std::vector<std::string> extract_model_names(const nlohmann::json& body);

}  // namespace velto::llm_client
