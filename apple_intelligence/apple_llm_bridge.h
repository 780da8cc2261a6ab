#pragma once
// The on-device language-model bridge, with C linkage for the post-processing step. This
// platform has no on-device model, so the bridge reports itself unavailable and every request
// fails at once with the requires-newer-system text; nothing ever blocks.
//
// Records returned by process_text_with_system_prompt_apple are owned by the caller and given
// back exactly once with free_apple_llm_response.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AppleLLMResponse {
  char* response;       // UTF-8, NUL-terminated; set on success, else null
  int32_t success;      // 1 on success, 0 on failure
  char* error_message;  // UTF-8, NUL-terminated; set on failure, else null
} AppleLLMResponse;

int32_t is_apple_intelligence_available(void);

// Never returns null.
AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* text,
                                                        int32_t max_tokens);

// Frees both texts and the record; null does nothing.
void free_apple_llm_response(AppleLLMResponse* response);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace velto::apple_intelligence {

inline constexpr const char* kRequiresNewerSystem = "Apple Intelligence requires macOS 26 or newer.";
inline constexpr const char* kNotAvailable = "Apple Intelligence is not currently available on this device.";

// Caps an answer at `limit` words (split at whitespace and line breaks, re-joined with single
// spaces); a limit below 1, or an answer within it, comes back unchanged, spacing included.
std::string limit_words(std::string_view answer, int32_t limit);

}  // namespace velto::apple_intelligence
#endif
