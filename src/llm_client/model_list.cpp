/*
 * Looks up a provider in the settings, asks its server for the model list and reduces the JSON
 * answer to names. Checks that need no network come first: unknown provider, the built-in Apple
 * entry, missing key. Each later stage (client set-up, transfer, status, parsing) returns its own
 * error text, and extract_model_names runs only on a 2xx reply that parsed as JSON.
 */
#include "llm_client/model_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "llm_client/chat_client.h"
#include "llm_client/log_target.h"
#include "logging/log.h"

namespace velto::llm_client {
namespace {

// True for an empty string too. The unsigned char parameter matters because std::isspace is
// undefined for negative values.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}
}  // namespace

std::vector<std::string> extract_model_names(const nlohmann::json& body) {
  std::vector<std::string> names;
  if (body.is_object() && body.contains("data") && body["data"].is_array()) {
    for (const auto& el : body["data"]) {
      if (!el.is_object()) continue;
      // A string "id" wins over "name"; {"id": 5, "name": "c"} gives "c" because the id is not a
      // string. Order and duplicates are kept.
      if (el.contains("id") && el["id"].is_string())
        names.push_back(el["id"].get<std::string>());
      else if (el.contains("name") && el["name"].is_string())
        names.push_back(el["name"].get<std::string>());
    }
  } else if (body.is_array()) {
    for (const auto& el : body)
      if (el.is_string()) names.push_back(el.get<std::string>());
  }
  return names;
}

Result<std::vector<std::string>> fetch_post_process_models(const settings::AppSettings& settings,
                                                           const std::string& provider_id, Timeouts timeouts) {
  const auto& providers = settings.post_process_providers;
  auto it = std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.id == provider_id; });
  if (it == providers.end()) return make_error(fmt::format("Provider '{}' not found", provider_id));
  const auto& provider = *it;
  // Answered before the key check and without a request, so this provider needs neither a key nor
  // a reachable base URL.
  if (provider.id == "apple_intelligence") return std::vector<std::string>{"Apple Intelligence"};

  auto key_it = settings.post_process_api_keys.find(provider.id);
  std::string api_key = key_it == settings.post_process_api_keys.end() ? "" : key_it->second;
  // A key of spaces counts as missing. Only "custom" may go on without one.
  if (blank(api_key) && provider.id != "custom")
    return make_error(fmt::format("API key is required for {}. Please add an API key to list available models.",
                                  provider.label));

  const std::string url = trim_base_url(provider.base_url) + "/models";
  log::debug(kTarget, "Fetching models from: {}", redact_url_for_log(url));
  auto client = build_provider_client(provider.id, api_key, timeouts);
  if (!client) return std::move(client).take_error();

  auto sent = client->get(url);
  if (!sent.ok()) return make_error(describe_http_error("Failed to fetch models", sent.error));
  const auto& resp = *sent.value;
  log::debug(kTarget, "Model list response received with status {} over {} from {}", status_text(resp.status),
             resp.http_version, redact_url_for_log(url));
  if (resp.status < 200 || resp.status > 299)
    return make_error(fmt::format("Model list request failed ({}): {}", status_text(resp.status), resp.body));

  // The false argument turns exceptions off, so bad JSON comes back as a discarded value. Valid
  // JSON of an unexpected shape is no error and ends as an empty list.
  auto json = nlohmann::json::parse(resp.body, nullptr, false);
  if (json.is_discarded()) {
    HttpError e{{"decode"}, url, "error decoding response body", {"expected a JSON document"}};
    return make_error(describe_http_error("Failed to parse model list response", e));
  }
  return extract_model_names(json);
}

}  // namespace velto::llm_client
