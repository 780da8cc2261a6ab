#pragma once
// Calls a command the way the front end does, with JSON text, and waits for its answer.
// For tests of every command group.

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/dispatcher.h"

namespace velto::commands::testing {

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;  // the result, or the error as a JSON string
  std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

inline Answer deliver(Dispatcher& dispatcher, const std::shared_ptr<AppContext>& app, const std::string& name,
                      Payload payload) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandCall call;
  call.name = name;
  call.payload = std::move(payload);
  call.app = app;
  call.reply = std::make_shared<ReplyChannel>(
      [promise](bool ok, nlohmann::ordered_json v) { promise->set_value(Answer{ok, std::move(v)}); });
  deliver_call(dispatcher, std::move(call));
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return Answer{false, "no answer within 30 s"};
  return future.get();
}

// `json_text` is parsed as the front end's argument object.
inline Answer invoke(Dispatcher& dispatcher, const std::shared_ptr<AppContext>& app, const std::string& name,
                     const std::string& json_text = "{}") {
  return deliver(dispatcher, app, name, nlohmann::json::parse(json_text));
}

}  // namespace velto::commands::testing
