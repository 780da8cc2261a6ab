/*
 * Builds one chat-completions request, posts it, and turns the answer into the first choice's text
 * or an error string. request_chat_completion and the async variant both end up in
 * request_chat_completion_with_schema, which does the work: build the client, build the body,
 * post, possibly post again, check the status, decode. When asked to disable reasoning it adds a
 * provider-specific field; if the endpoint refuses that request and accepts the plain one, the
 * pair of base URL and model goes into a process-wide set, and later calls skip the field. That
 * set is the only state shared between calls.
 */
#include "llm_client/chat_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "llm_client/log_target.h"
#include "logging/log.h"

namespace velto::llm_client {
namespace {

// Endpoints and models that refused a request with reasoning switched off but took it without;
// "{base}|{model}". Lives for the process; locked only for one look-up or insert.
class RejectedReasoning {
 public:
  bool contains(const std::string& key) {
    std::lock_guard lock(mu_);
    return keys_.count(key) > 0;
  }
  // Two overlapping calls can both miss in contains() and both add the same key; the set absorbs
  // the duplicate.
  void add(const std::string& key) {
    std::lock_guard lock(mu_);
    keys_.insert(key);
  }

 private:
  std::mutex mu_;
  std::set<std::string> keys_;  // guarded by mu_
};

RejectedReasoning& rejected_reasoning() {
  // Created on first use and never deleted, so a request thread still running while the process
  // exits cannot reach a destroyed mutex or set.
  static RejectedReasoning* memory = new RejectedReasoning;
  return *memory;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The first choice's content; an error when the body is not a chat-completions response.
std::optional<ChatReply> decode_reply(const std::string& body, std::string& error) {
  // With exceptions switched off, malformed input yields a discarded value instead of throwing, so
  // it becomes an ordinary error below.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) {
    error = "expected a JSON document";
    return std::nullopt;
  }
  if (!json.is_object() || !json.contains("choices")) {
    error = "missing field `choices`";
    return std::nullopt;
  }
  const auto& choices = json["choices"];
  if (!choices.is_array()) {
    error = "invalid type for `choices`, expected a sequence";
    return std::nullopt;
  }
  std::optional<std::string> first;
  // Every choice is checked although only the first is returned: a second choice without a
  // `message` object fails the whole reply.
  for (size_t i = 0; i < choices.size(); ++i) {
    const auto& choice = choices[i];
    // The contains() checks must come first, because operator[] on a const json object requires
    // the key to exist.
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) {
      error = "missing or invalid field `message`";
      return std::nullopt;
    }
    const auto& msg = choice["message"];
    std::optional<std::string> content;
    // Missing and null content both leave `content` empty, which is a valid reply and not an
    // error.
    if (msg.contains("content") && !msg["content"].is_null()) {
      if (!msg["content"].is_string()) {
        error = "invalid type for `content`, expected a string";
        return std::nullopt;
      }
      content = msg["content"].get<std::string>();
    }
    if (i == 0) first = content;
  }
  // Wrapped explicitly: the outer optional is set even when `first` is empty, so the caller can
  // tell "no content" from a decoding failure.
  return ChatReply(first);
}

}  // namespace

std::future<Result<ChatReply>> request_chat_completion_async(settings::PostProcessProvider provider, std::string api_key,
                                                             std::string model, std::string user_content,
                                                             bool disable_reasoning, Timeouts timeouts) {
  // The lambda captures by value, so the thread works on its own copies after the caller's
  // arguments are gone. The destructor of a future from std::async waits for the task, so dropping
  // the result blocks until the request ends.
  return std::async(std::launch::async, [=] {
    return request_chat_completion(provider, api_key, model, user_content, disable_reasoning, timeouts);
  });
}

std::string trim_base_url(const std::string& base_url) {
  auto end = base_url.find_last_not_of('/');
  return end == std::string::npos ? std::string() : base_url.substr(0, end + 1);
}

Result<ChatReply> request_chat_completion_with_schema(const settings::PostProcessProvider& provider,
                                                      const std::string& api_key, const std::string& model,
                                                      const std::optional<std::string>& system_prompt,
                                                      const std::string& user_content,
                                                      const std::optional<nlohmann::json>& json_schema,
                                                      bool disable_reasoning, Timeouts timeouts) {
  const std::string base = trim_base_url(provider.base_url);
  const std::string url = base + "/chat/completions";
  log::debug(kTarget, "Sending chat completion request to: {}", redact_url_for_log(url));

  auto client = build_provider_client(provider.id, api_key, timeouts);
  // A key that cannot be put into a header fails here, before anything is sent.
  if (!client) return std::move(client).take_error();

  // ordered_json writes keys in insertion order; plain json would sort them.
  nlohmann::ordered_json body;
  body["model"] = model;
  body["messages"] = nlohmann::ordered_json::array();
  if (system_prompt) body["messages"].push_back({{"role", "system"}, {"content", *system_prompt}});
  body["messages"].push_back({{"role", "user"}, {"content", user_content}});
  body["stream"] = false;
  if (json_schema)
    body["response_format"] = {{"type", "json_schema"},
                               {"json_schema", {{"name", "transcription_output"}, {"strict", true}, {"schema", *json_schema}}}};

  const std::string memory_key = base + "|" + model;
  // `body` stays free of reasoning fields, ready to be sent unchanged as the retry.
  nlohmann::ordered_json with_reasoning = body;
  bool reasoning_sent = false;
  if (disable_reasoning && !rejected_reasoning().contains(memory_key)) {
    reasoning_sent = true;
    // The host is looked for before the id is compared, so it wins over an "openrouter" id. The
    // search covers the whole URL in lower case.
    if (lower(provider.base_url).find(kDeepSeekApiHost) != std::string::npos)
      with_reasoning["thinking"] = {{"type", "disabled"}};
    else if (provider.id == "openrouter")
      with_reasoning["reasoning"] = {{"effort", "none"}, {"exclude", true}};
    else
      with_reasoning["reasoning_effort"] = "none";
  }

  auto sent = client->post_json(url, with_reasoning.dump());
  if (!sent.ok()) return make_error(describe_http_error("HTTP request failed", sent.error));
  HttpResponse resp = std::move(*sent.value);
  log::debug(kTarget, "Chat completion response received with status {} over {} from {}", status_text(resp.status),
             resp.http_version, redact_url_for_log(url));

  // Without a reasoning field the second body would equal the first, so repeating it would gain
  // nothing. Other statuses, such as 503, are not retried either.
  if ((resp.status == 400 || resp.status == 422) && reasoning_sent) {
    log::info(kTarget, "Endpoint rejected request with reasoning disabled (status {}): {}. Retrying without reasoning fields",
              status_text(resp.status), resp.body);
    auto retry = client->post_json(url, body.dump());
    if (!retry.ok()) return make_error(describe_http_error("HTTP retry failed", retry.error));
    // From here on the retry's response counts; if it fails too, its status and body are the ones
    // reported.
    resp = std::move(*retry.value);
    log::debug(kTarget, "Chat completion retry response received with status {} over {} from {}",
               status_text(resp.status), resp.http_version, redact_url_for_log(url));
    // Remembered only after success: a 400 with another cause also fails the retry, and must not
    // switch the fields off for later calls.
    if (resp.status >= 200 && resp.status < 300) {
      log::info(kTarget, "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
                redact_url_for_log(base), model);
      rejected_reasoning().add(memory_key);
    }
  }

  if (resp.status < 200 || resp.status > 299)
    return make_error(fmt::format("API request failed with status {}: {}", status_text(resp.status), resp.body));

  std::string decode_error;
  auto reply = decode_reply(resp.body, decode_error);
  if (!reply) {
    HttpError e{{"decode"}, url, "error decoding response body: " + decode_error, {decode_error}};
    return make_error(describe_http_error("Failed to parse API response", e));
  }
  return *reply;
}

Result<ChatReply> request_chat_completion(const settings::PostProcessProvider& provider, const std::string& api_key,
                                          const std::string& model, const std::string& user_content,
                                          bool disable_reasoning, Timeouts timeouts) {
  return request_chat_completion_with_schema(provider, api_key, model, std::nullopt, user_content, std::nullopt,
                                             disable_reasoning, timeouts);
}

}  // namespace velto::llm_client
