/*
 * Answers the C interface as permanently unavailable: a request ignores its arguments and gets a
 * record carrying only a copied error text, while the word limiter stands apart and works on views
 * into the caller's text.
 */
#include "apple_intelligence/apple_llm_bridge.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace velto::apple_intelligence {
namespace {

// Uses malloc because free_apple_llm_response releases the text with std::free. The NUL is added
// here since a string_view need not end in one.
char* heap_copy(std::string_view s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string limit_words(std::string_view answer, int32_t limit) {
  if (limit < 1) return std::string(answer);
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < answer.size()) {
    while (i < answer.size() && separator(answer[i])) ++i;
    size_t start = i;
    while (i < answer.size() && !separator(answer[i])) ++i;
    if (i > start) words.push_back(answer.substr(start, i - start));
  }
  // Exactly `limit` words also counts as within it, so "a  b" with limit 2 keeps its double space.
  if (words.size() <= static_cast<size_t>(limit)) return std::string(answer);
  std::string out;
  for (int32_t w = 0; w < limit; ++w) {
    if (w) out.push_back(' ');
    out += words[static_cast<size_t>(w)];
  }
  return out;
}

}  // namespace velto::apple_intelligence

extern "C" {

int32_t is_apple_intelligence_available(void) { return 0; }

AppleLLMResponse* process_text_with_system_prompt_apple(const char* /*system_prompt*/, const char* /*text*/,
                                                        int32_t /*max_tokens*/) {
  // Zeroing already gives success 0 and a null response, the failure form, so only the error text
  // is left to set.
  auto* record = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
  if (record == nullptr) std::abort();  // the contract promises a record; out of memory is fatal anyway
  record->error_message = velto::apple_intelligence::heap_copy(velto::apple_intelligence::kRequiresNewerSystem);
  return record;
}

void free_apple_llm_response(AppleLLMResponse* response) {
  if (response == nullptr) return;
  std::free(response->response);
  std::free(response->error_message);
  std::free(response);
}

}  // extern "C"
