/*
 * Connects the post-processing step's LlmClient interface to the free functions in llm_client.
 * Both methods pass their arguments on and return the result, errors included, unchanged.
 */
#include "actions/chat_llm_client.h"

#include "llm_client/chat_client.h"

namespace velto::actions {
namespace {

class ChatLlmClient final : public LlmClient {
 public:
  Result<std::optional<std::string>> request_chat_completion_with_schema(
      const settings::PostProcessProvider& provider, const std::string& api_key, const std::string& model,
      const std::optional<std::string>& system_prompt, const std::string& user_text,
      const std::optional<nlohmann::json>& schema, bool disable_reasoning) override {
    // The llm_client:: qualifier matters: the bare name would find this method first, and it would
    // call itself.
    return llm_client::request_chat_completion_with_schema(provider, api_key, model, system_prompt, user_text, schema,
                                                           disable_reasoning);
  }
  Result<std::optional<std::string>> request_chat_completion(const settings::PostProcessProvider& provider,
                                                             const std::string& api_key, const std::string& model,
                                                             const std::string& prompt,
                                                             bool disable_reasoning) override {
    return llm_client::request_chat_completion(provider, api_key, model, prompt, disable_reasoning);
  }
};

}  // namespace

// The class is local to this file, so callers depend on LlmClient alone. Each call makes a new
// object, which has no fields of its own.
std::shared_ptr<LlmClient> make_chat_llm_client() { return std::make_shared<ChatLlmClient>(); }

}  // namespace velto::actions
