/*
 * Builds the table of built-in providers and derives from it the blank key map and the starting
 * model map, so all three share the same ids. The reconciliation walks that table against a loaded
 * record and edits the record in place, matching by id. It adds what is absent and overwrites just
 * two things already there: a differing structured-output flag and an empty Apple Intelligence
 * model. A second run straight after the first therefore changes nothing and returns false.
 */
#include "settings/providers.h"

#include <algorithm>

#include "logging/log.h"
#include "settings/log_target.h"

namespace velto::settings {
namespace {
constexpr const char* kAppleIntelligence = "apple_intelligence";
constexpr const char* kAppleIntelligenceModel = "Apple Intelligence";
}  // namespace

std::vector<PostProcessProvider> default_post_process_providers() {
  return {
      {"openai", "OpenAI", "https://api.openai.com/v1", false, "/models", true},
      {"zai", "Z.AI", "https://api.z.ai/api/paas/v4", false, "/models", true},
      {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", false, "/models", true},
      {"anthropic", "Anthropic", "https://api.anthropic.com/v1", false, "/models", false},
      {"groq", "Groq", "https://api.groq.com/openai/v1", false, "/models", false},
      {"cerebras", "Cerebras", "https://api.cerebras.ai/v1", false, "/models", true},
      {kAppleIntelligence, "Apple Intelligence", "apple-intelligence://local", false, std::nullopt, true},
      {"bedrock_mantle", "AWS Bedrock (Mantle)", "https://bedrock-mantle.us-east-1.api.aws/v1", false, "/models",
       true},
      {"custom", "Custom", "http://localhost:11434/v1", true, "/models", false},
  };
}

std::string default_model_for(std::string_view provider_id) {
  return provider_id == kAppleIntelligence ? kAppleIntelligenceModel : "";
}

SecretMap default_post_process_api_keys() {
  SecretMap keys;
  for (const auto& p : default_post_process_providers()) keys.emplace(p.id, "");
  return keys;
}

std::map<std::string, std::string> default_post_process_models() {
  std::map<std::string, std::string> models;
  for (const auto& p : default_post_process_providers()) models.emplace(p.id, default_model_for(p.id));
  return models;
}

bool ensure_post_process_providers(AppSettings& settings) {
  bool changed = false;
  for (const auto& builtin : default_post_process_providers()) {
    auto& list = settings.post_process_providers;
    // The id alone decides a match, so a stored entry whose other fields differ from the built-in
    // one is not added again, and only its flag is compared below.
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == builtin.id; });
    if (it != list.end()) {
      if (it->supports_structured_output != builtin.supports_structured_output) {
        log::debug(kTarget, "Updating supports_structured_output for provider '{}' from {} to {}", builtin.id,
                   it->supports_structured_output, builtin.supports_structured_output);
        it->supports_structured_output = builtin.supports_structured_output;
        changed = true;
      }
    } else {
      list.push_back(builtin);
      changed = true;
    }

    // `emplace` leaves an existing key text alone; `.second` is true only when a blank entry had
    // to be created.
    if (settings.post_process_api_keys.emplace(builtin.id, "").second) changed = true;

    auto [model, inserted] = settings.post_process_models.emplace(builtin.id, default_model_for(builtin.id));
    if (inserted) {
      // An empty model is a valid state for the other providers, whose default is empty too. A
      // stored "openai" entry of "" stays as it is, while "apple_intelligence" with "" becomes
      // "Apple Intelligence" and counts as a change.
      changed = true;
    } else if (model->second.empty() && builtin.id == kAppleIntelligence) {
      model->second = kAppleIntelligenceModel;
      changed = true;
    }
  }
  return changed;
}

}  // namespace velto::settings
