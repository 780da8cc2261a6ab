#pragma once
// One front-end call as the shell delivers it: the command name, the payload, the one-shot
// reply channel and the application handle.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "commands/managed_state.h"
#include "platform/shell/event_emitter.h"

namespace velto::commands {

// Normally a JSON object holding the arguments; a raw byte payload is possible too.
using RawBytes = std::vector<uint8_t>;
using Payload = std::variant<nlohmann::json, RawBytes>;

// Milliseconds since the Unix epoch by the system clock.
int64_t system_now_ms();

// What the application handle reaches: the managed objects, the event emitter and the wall
// clock (replaced by tests).
struct AppContext {
  std::shared_ptr<shell::EventEmitter> emitter = std::make_shared<shell::NullEmitter>();
  ManagedState state;
  std::function<int64_t()> now_ms = system_now_ms;
};

// Resolved with a JSON value or rejected with a JSON value (an error text becomes a JSON
// string). Answers at most once; a second answer is ignored.
class ReplyChannel {
 public:
  using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
  explicit ReplyChannel(Sink sink) : sink_(std::move(sink)) {}

  void resolve(nlohmann::ordered_json value) { send(true, std::move(value)); }
  void reject(const std::string& error) { send(false, nlohmann::ordered_json(error)); }
  bool answered() const { return answered_.load(); }

 private:
  void send(bool ok, nlohmann::ordered_json value) {
    if (answered_.exchange(true)) return;
    if (sink_) sink_(ok, std::move(value));
  }
  Sink sink_;
  std::atomic<bool> answered_{false};
};

struct CommandCall {
  std::string name;
  Payload payload = nlohmann::json::object();
  std::shared_ptr<ReplyChannel> reply;
  std::shared_ptr<AppContext> app;
  std::string window = "main";  // label of the calling window
};

}  // namespace velto::commands
