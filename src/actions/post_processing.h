#pragma once
// The output stage of a dictation: for the post-process binding the transcript is rewritten by a
// language model with the selected prompt (a remote provider over chat completions, structured
// when the provider supports it, or the on-device model), then snippets are expanded. Every
// problem leaves the transcript as it is; the step never fails.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::actions {

inline constexpr const char* kLogTarget = "nodra_app_lib::actions";

struct ProcessedText {
  std::string text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
};

// The language-model clients the step calls. Blocking; run on a worker thread.
class LlmClient {
 public:
  virtual ~LlmClient() = default;
  // Nothing inside the result: the reply had no content.
  virtual Result<std::optional<std::string>> request_chat_completion_with_schema(
      const settings::PostProcessProvider& provider, const std::string& api_key, const std::string& model,
      const std::optional<std::string>& system_prompt, const std::string& user_text,
      const std::optional<nlohmann::json>& schema, bool disable_reasoning) = 0;
  virtual Result<std::optional<std::string>> request_chat_completion(const settings::PostProcessProvider& provider,
                                                                     const std::string& api_key,
                                                                     const std::string& model, const std::string& prompt,
                                                                     bool disable_reasoning) = 0;
  // The on-device model.
  virtual bool apple_intelligence_available() { return false; }
  virtual Result<std::string> call_apple_intelligence(const std::string&, const std::string&, int32_t) {
    return make_error("Apple Intelligence is not available on this system");
  }
};

const nlohmann::json& structured_output_schema();
std::string strip_think_block(const std::string& reply);
std::string remove_invisible_characters(const std::string& text);
std::string system_prompt_without_placeholder(const std::string& prompt);
std::optional<std::string> lookup_provider_value(const std::map<std::string, std::string>& map, const std::string& id);
// The provider's model text read as a signed 32-bit decimal; anything else is 0.
int32_t apple_token_limit(const std::string& model);

ProcessedText run_llm_post_processing(const settings::AppSettings& settings, LlmClient& llm,
                                      const std::string& transcription, bool post_process);

}  // namespace velto::actions
