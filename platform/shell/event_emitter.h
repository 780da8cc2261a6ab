#pragma once
// Events from the back end to the front end ("model-state-changed", "history-update-payload",
// ...). The desktop shell delivers them to every window; tests record them.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velto::shell {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends a named event with its payload. Never blocks on the front end; may be called from any
  // thread.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  // The same with the payload's keys kept in their order, for records whose JSON form lists its
  // keys in a fixed order. Emitters that cannot keep the order send the payload as `emit` does.
  virtual void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) {
    emit(event, nlohmann::json::parse(payload.dump()));
  }
  // Sends a named event to the pages of one window only (and to no back-end listener). Any
  // thread. Emitters without windows drop it.
  virtual void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {}
};

// Drops every event: for runs without a front end.
class NullEmitter final : public EventEmitter {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
};

// Keeps every event in order, for tests.
class RecordingEmitter final : public EventEmitter {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::string text;    // the payload's compact JSON text as it was sent, keys in their order
    std::string target;  // the window it was sent to; empty: every window
  };
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload, payload.dump(), ""});
  }
  void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, nlohmann::json::parse(payload.dump()), payload.dump(), ""});
  }
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload, payload.dump(), label});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<nlohmann::json> payloads(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
};

}  // namespace velto::shell
