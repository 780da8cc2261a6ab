#pragma once
// The post-processing step's language-model client over the providers' chat-completions API.

#include <memory>

#include "actions/post_processing.h"

namespace velto::actions {

std::shared_ptr<LlmClient> make_chat_llm_client();

}  // namespace velto::actions
