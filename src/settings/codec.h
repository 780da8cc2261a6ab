#pragma once
// The three renderings of an AppSettings record and the reader of the stored form.
//
// - Value form (`settings_to_json_value`): a JSON object whose members (at every level) are
//   ordered by name; what the settings store keeps. API key texts are written empty.
// - Text form (`serialize_settings`): compact JSON in declaration order, with the API keys;
//   what the front end receives.
// - Debug form (`settings_debug_string`): one readable line for the log; API keys show only as
//   "[REDACTED]" (set) or "" (unset).
//
// None of them fails for any record; texts that are not valid UTF-8 are written with U+FFFD.
// The decoder is lenient about absent keys (field defaults) and unknown keys (ignored), strict
// about kinds: the first bad value fails the whole record with one message text.
// All functions are pure and may run on any thread.

#include <nlohmann/json.hpp>

#include <string>

#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::settings {

Result<AppSettings> decode_settings(const nlohmann::json& value);

Result<ShortcutBinding> decode_shortcut_binding(const nlohmann::json& value);
Result<WordReplacement> decode_word_replacement(const nlohmann::json& value);
Result<Snippet> decode_snippet(const nlohmann::json& value);
Result<PostProcessProvider> decode_post_process_provider(const nlohmann::json& value);
Result<LLMPrompt> decode_llm_prompt(const nlohmann::json& value);

nlohmann::json settings_to_json_value(const AppSettings& settings);

// Appends the text form to `sink`.
void serialize_settings(const AppSettings& settings, std::string& sink);
std::string serialize_settings(const AppSettings& settings);
// The five-member object in field order, as returned to the front end for one binding.
std::string serialize_binding(const ShortcutBinding& binding);

std::string settings_debug_string(const AppSettings& settings);

// Decodes the field `key` from `value` alone, leaving the other fields of `into` as they are.
// Unknown keys are an error here. Lets the store test single list or map elements.
Status decode_settings_field(std::string_view key, const nlohmann::json& value, AppSettings& into);

// True when `key` names one of the record's fields.
bool is_settings_field(std::string_view key);
// The field's place in declaration order (its element in the array form); 66 for an unknown key.
size_t settings_field_index(std::string_view key);

// True when the field `key` is a list or a map whose elements can be dropped one by one.
bool is_collection_field(std::string_view key);

}  // namespace velto::settings
