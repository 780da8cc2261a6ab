#pragma once
// One chat-completions request to a language-model provider, in the OpenAI dialect, returning
// the content of the first choice. Blocking; callers run it on a worker thread (the dictation's
// post-processing and the meeting summary may overlap). Every failure is an error text; a
// provider that does not answer within the time-outs fails with a "timeout" error.

#include <nlohmann/json.hpp>

#include <future>
#include <optional>
#include <string>

#include "llm_client/http_client.h"
#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::llm_client {

// Absent when the response has no choices or the first message has no content.
using ChatReply = std::optional<std::string>;

Result<ChatReply> request_chat_completion_with_schema(const settings::PostProcessProvider& provider,
                                                      const std::string& api_key, const std::string& model,
                                                      const std::optional<std::string>& system_prompt,
                                                      const std::string& user_content,
                                                      const std::optional<nlohmann::json>& json_schema,
                                                      bool disable_reasoning, Timeouts timeouts = {});

Result<ChatReply> request_chat_completion(const settings::PostProcessProvider& provider, const std::string& api_key,
                                          const std::string& model, const std::string& user_content,
                                          bool disable_reasoning, Timeouts timeouts = {});

// The same calls on a thread of their own, for callers that must not block.
std::future<Result<ChatReply>> request_chat_completion_async(settings::PostProcessProvider provider, std::string api_key,
                                                             std::string model, std::string user_content,
                                                             bool disable_reasoning, Timeouts timeouts = {});

// `base_url` without its trailing slashes.
std::string trim_base_url(const std::string& base_url);

}  // namespace velto::llm_client
