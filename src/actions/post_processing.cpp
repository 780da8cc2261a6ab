/*
 * Turns a raw transcript into the text that is delivered. run_llm_post_processing picks the
 * provider, model and prompt from the settings and hands them to ask_model, which tries the
 * on-device model, a schema-bound request or a plain request and returns nothing when the
 * transcript should stay. The string helpers fill or remove the placeholder, cut a leading
 * reasoning block and drop invisible characters, and the reply passes through them before it is
 * accepted. Snippets are expanded last, on the rewrite or on the untouched transcript alike. No
 * state is kept between calls except the schema, which is built once.
 */
#include "actions/post_processing.h"

#include <algorithm>
#include <charconv>

#include "logging/log.h"
#include "velto_text/snippets.h"

namespace velto::actions {
namespace {

// Bytes of multi-byte UTF-8 characters never match here, so trimming from the back cannot cut into
// one.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Leading white space, including the Unicode spaces a model may put before its reasoning block.
size_t leading_space(const std::string& s) {
  // A byte offset, not a character count. Each step skips a whole sequence, so the offset stays on
  // a character boundary.
  size_t i = 0;
  while (i < s.size()) {
    if (is_ascii_space(s[i])) {
      ++i;
      continue;
    }
    // compare clips at the end of the string, so a sequence cut short there simply does not match.
    auto starts = [&](const char* seq) { return s.compare(i, std::char_traits<char>::length(seq), seq) == 0; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) {
      i += 2;
    } else if (starts("\xE3\x80\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
               starts("\xE2\x81\x9F") || starts("\xE1\x9A\x80") ||
               (s.compare(i, 2, "\xE2\x80") == 0 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
                static_cast<unsigned char>(s[i + 2]) <= 0x8A)) {
      // The range test covers E2 80 80 to E2 80 8A; E2 80 8B has no width and ends the scan. The
      // casts matter because plain char may be signed, which would make 0x80 and above negative.
      i += 3;
    } else {
      break;
    }
  }
  return i;
}

// The front drops Unicode spaces too, the back only ASCII ones. For "   " start is already 3, and
// the end > start test stops the backward scan there, giving an empty string.
std::string trim(const std::string& s) {
  size_t start = leading_space(s);
  size_t end = s.size();
  while (end > start && is_ascii_space(s[end - 1])) --end;
  return s.substr(start, end - start);
}

// The pattern must not be empty, or find would match at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping the inserted text keeps it from being searched again, so a transcript that itself
    // contains "${output}" is inserted once and left alone.
    pos += to.size();
  }
  return s;
}

// Marks where the transcript goes in a prompt. The plain route fills it in; the structured and
// on-device routes remove it, because there the transcript travels as a separate argument.
constexpr const char* kPlaceholder = "${output}";

}  // namespace

const nlohmann::json& structured_output_schema() {
  // In nlohmann lists, pairs that start with a string become object members, while the
  // single-element {"transcription"} becomes an array. That property name must match the key
  // ask_model reads from the reply.
  static const nlohmann::json schema = {
      {"type", "object"},
      {"properties",
       {{"transcription", {{"type", "string"}, {"description", "The cleaned and processed transcription text"}}}}},
      {"required", {"transcription"}},
      {"additionalProperties", false}};
  return schema;
}

std::string strip_think_block(const std::string& reply) {
  std::string t = reply.substr(leading_space(reply));
  // Only a block at the very start counts, so "Hi <think>x</think> there" is returned whole. The
  // numbers 7 and 8 are the lengths of the opening and closing tags.
  if (t.size() >= 7 && t.compare(0, 7, "<think>") == 0) {
    auto close = t.find("</think>", 7);
    // Without a closing tag there is no telling where the answer begins, so the reply is returned
    // with even its leading space intact.
    if (close == std::string::npos) return reply;
    std::string rest = t.substr(close + 8);
    return rest.substr(leading_space(rest));
  }
  return reply;
}

std::string remove_invisible_characters(const std::string& text) {
  std::string out = text;
  // Each sequence is one complete UTF-8 character, so removing it anywhere in the text leaves its
  // neighbours whole.
  for (const char* seq : {"\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xEF\xBB\xBF"}) out = replace_all(out, seq, "");
  return out;
}

// Only the ends are trimmed: "Fix ${output} now" keeps both inner spaces and becomes "Fix  now".
std::string system_prompt_without_placeholder(const std::string& prompt) { return trim(replace_all(prompt, kPlaceholder, "")); }

std::optional<std::string> lookup_provider_value(const std::map<std::string, std::string>& map, const std::string& id) {
  if (map.empty()) return std::nullopt;
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

int32_t apple_token_limit(const std::string& model) {
  std::string t = trim(model);
  // from_chars accepts a minus sign but no plus sign, so one plus is removed by hand.
  if (!t.empty() && t[0] == '+') t = t.substr(1);
  if (t.empty() || t[0] == '+') return 0;
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Requiring ptr to reach the end rejects text such as "512 tokens"; ec catches values outside 32
  // bits, such as 99999999999.
  if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
  return v;
}

namespace {

// The model's rewrite, or nothing when the transcript should stay.
std::optional<std::string> ask_model(const settings::AppSettings& s, LlmClient& llm,
                                     const settings::PostProcessProvider& provider, const std::string& model,
                                     const std::string& prompt, const std::string& transcription) {
  const std::string& id = provider.id;
  log::debug(kLogTarget, "Starting LLM post-processing with provider '{}' (model: {})", id, model);
  // A missing key becomes an empty string and the request is still made.
  std::string api_key = lookup_provider_value(s.post_process_api_keys, id).value_or("");
  const bool disable_reasoning = id == "openrouter" || id == "custom";

  if (provider.supports_structured_output) {
    log::debug(kLogTarget, "Using structured outputs for provider '{}'", id);
    std::string system_prompt = system_prompt_without_placeholder(prompt);
    // This branch sits inside the structured one, so a provider with this id but without
    // structured support takes the plain route below.
    if (id == "apple_intelligence") {
      if (!llm.apple_intelligence_available()) {
        log::debug(kLogTarget, "Apple Intelligence selected but not currently available on this device");
        return std::nullopt;
      }
      auto reply = llm.call_apple_intelligence(system_prompt, transcription, apple_token_limit(model));
      if (!reply) {
        log::error(kLogTarget, "Apple Intelligence post-processing failed: {}", reply.error());
        return std::nullopt;
      }
      // The trimmed copy only serves the test; the reply itself is passed on with its spacing.
      if (trim(*reply).empty()) {
        log::debug(kLogTarget, "Apple Intelligence returned an empty response");
        return std::nullopt;
      }
      std::string out = remove_invisible_characters(*reply);
      log::debug(kLogTarget, "Apple Intelligence post-processing succeeded. Output length: {} chars", out.size());
      return out;
    }
    auto reply = llm.request_chat_completion_with_schema(provider, api_key, model, system_prompt, transcription,
                                                          structured_output_schema(), disable_reasoning);
    // A failed request is the one outcome that leaves this block without returning, and so reaches
    // the plain request below.
    if (!reply) {
      log::warn(kLogTarget, "Structured output failed for provider '{}': {}. Falling back to legacy mode.", id,
                reply.error());
    } else if (!*reply) {
      log::error(kLogTarget, "LLM API response has no content");
      return std::nullopt;
    } else {
      // Reasoning text in front of the object would make the parse fail.
      std::string stripped = strip_think_block(**reply);
      nlohmann::json parsed;
      try {
        parsed = nlohmann::json::parse(stripped);
      } catch (const nlohmann::json::parse_error& e) {
        log::error(kLogTarget, "Failed to parse structured output JSON: {}. Returning raw content.", e.what());
        return remove_invisible_characters(stripped);
      }
      // get<std::string> throws on another type, and the handler above covers only the parse, so
      // the type is checked first.
      if (parsed.is_object() && parsed.contains("transcription") && parsed["transcription"].is_string()) {
        std::string out = remove_invisible_characters(parsed["transcription"].get<std::string>());
        log::debug(kLogTarget, "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
                   id, out.size());
        return out;
      }
      // A reply that does not follow the schema carries no usable rewrite; the transcript stays.
      log::error(kLogTarget, "Structured output response missing 'transcription' field");
      return std::nullopt;
    }
  }

  std::string processed = replace_all(prompt, kPlaceholder, transcription);
  log::debug(kLogTarget, "Processed prompt length: {} chars", processed.size());
  auto reply = llm.request_chat_completion(provider, api_key, model, processed, disable_reasoning);
  if (!reply) {
    log::error(kLogTarget, "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
               id, reply.error());
    return std::nullopt;
  }
  // The outer result tells whether the request worked, the inner optional whether the reply had
  // content.
  if (!*reply) {
    log::error(kLogTarget, "LLM API response has no content");
    return std::nullopt;
  }
  std::string out = remove_invisible_characters(strip_think_block(**reply));
  log::debug(kLogTarget, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", id, out.size());
  return out;
}

}  // namespace

ProcessedText run_llm_post_processing(const settings::AppSettings& s, LlmClient& llm, const std::string& transcription,
                                      bool post_process) {
  ProcessedText out;
  std::string working = transcription;
  if (post_process) {
    const settings::PostProcessProvider* provider = nullptr;
    // The first match wins. The pointers refer into the settings, which must stay unchanged until
    // this call returns.
    for (const auto& p : s.post_process_providers)
      if (p.id == s.post_process_provider_id) {
        provider = &p;
        break;
      }
    std::string model = provider ? lookup_provider_value(s.post_process_models, provider->id).value_or("") : "";
    const settings::LLMPrompt* prompt = nullptr;
    if (s.post_process_selected_prompt_id)
      for (const auto& p : s.post_process_prompts)
        if (p.id == *s.post_process_selected_prompt_id) {
          prompt = &p;
          break;
        }
    // The order decides which single reason is logged, and the null tests must come before the
    // lines that dereference provider and prompt.
    if (trim(transcription).empty()) {
      log::debug(kLogTarget, "Post-processing skipped because the transcription is empty");
    } else if (!provider) {
      log::debug(kLogTarget, "Post-processing enabled but no provider is selected");
    } else if (trim(model).empty()) {
      log::debug(kLogTarget, "Post-processing skipped because provider '{}' has no model configured", provider->id);
    } else if (!s.post_process_selected_prompt_id) {
      log::debug(kLogTarget, "Post-processing skipped because no prompt is selected");
    } else if (!prompt) {
      log::debug(kLogTarget, "Post-processing skipped because prompt '{}' was not found",
                 *s.post_process_selected_prompt_id);
    } else if (trim(prompt->prompt).empty()) {
      log::debug(kLogTarget, "Post-processing skipped because the selected prompt is empty");
    } else if (auto result = ask_model(s, llm, *provider, model, prompt->prompt, transcription)) {
      // A reply that is empty once cleaned would deliver nothing at all; the transcript is kept.
      if (trim(*result).empty()) {
        log::warn(kLogTarget, "Post-processing produced an empty text; keeping the transcription");
      } else {
        working = *result;
        // Both optional fields are set together or not at all. This one holds the rewrite before
        // snippet expansion, and the prompt is stored with its placeholders unfilled.
        out.post_processed_text = *result;
        out.post_process_prompt = prompt->prompt;
      }
    }
  }
  out.text = velto_text::expand_snippets(working, s.snippets);
  return out;
}

}  // namespace velto::actions
