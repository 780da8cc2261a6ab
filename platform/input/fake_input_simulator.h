#pragma once
// Test double: records every event as text ("down Control", "click 55", "up Control",
// "text hello") and can fail the n-th event (0-based) with a given message.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/input/input_simulator.h"

namespace velto::platform::input {

class FakeInputSimulator : public InputSimulator {
 public:
  std::vector<std::string> events;
  std::optional<size_t> fail_at;
  std::string fail_message = "simulated failure";
  std::optional<uint16_t> v_code = 55;

  Status key_down(Key key) override { return record("down " + std::string(key_name(key))); }
  Status key_up(Key key) override { return record("up " + std::string(key_name(key))); }
  Status click_code(uint16_t code) override { return record("click " + std::to_string(code)); }
  Status enter_text(std::string_view utf8) override { return record("text " + std::string(utf8)); }
  std::optional<uint16_t> key_code_for_char(char32_t c) override {
    return c == U'v' ? v_code : std::nullopt;
  }
  // What keys_down answers, one entry per call (the last one stays); empty: none is down.
  std::vector<std::vector<uint16_t>> held;
  size_t keys_down_calls = 0;
  // Each batch sent with send_unless_held: the range [first, last) of `events` it sent.
  std::vector<std::pair<size_t, size_t>> batches;
  Result<bool> send_unless_held(const std::vector<uint16_t>& held, const std::function<Status()>& keys) override {
    const size_t first = events.size();
    Result<bool> sent = InputSimulator::send_unless_held(held, keys);
    if (sent.ok() && sent.value()) batches.emplace_back(first, events.size());
    return sent;
  }
  std::vector<uint16_t> keys_down() override {
    ++keys_down_calls;
    if (held.empty()) return {};
    auto now = held.front();
    if (held.size() > 1) held.erase(held.begin());
    return now;
  }

 private:
  Status record(std::string event) {
    if (fail_at && *fail_at == attempts_++) return make_error(fail_message);
    if (!fail_at) ++attempts_;
    events.push_back(std::move(event));
    return Status::success();
  }
  size_t attempts_ = 0;
};

}  // namespace velto::platform::input
