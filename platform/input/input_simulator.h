#pragma once
// The keyboard and text input simulator: synthetic key events and Unicode text entry into
// whatever window has the keyboard focus. One per application, used on the main thread behind
// InputSimulatorState's mutex.
//
// On X11 the paste chord's "command" modifier is Control, and the "meta" of Cmd+Enter is Super.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace velto::platform::input {

enum class Key { Control, Shift, Alt, Meta, Insert, Return };

std::string_view key_name(Key key);

class InputSimulator {
 public:
  virtual ~InputSimulator() = default;
  virtual Status key_down(Key key) = 0;
  virtual Status key_up(Key key) = 0;
  // Down and up of a raw key code of the current layout.
  virtual Status click_code(uint16_t code) = 0;
  // Enters the text as Unicode input, character by character where the layout lacks a key.
  virtual Status enter_text(std::string_view utf8) = 0;
  // The key code that produces `c` without modifiers in the current layout; nothing if none.
  virtual std::optional<uint16_t> key_code_for_char(char32_t c) = 0;
  // The keys that are down now, real and synthetic alike, as Linux evdev codes (the X keycode
  // minus 8); empty when that cannot be told.
  virtual std::vector<uint16_t> keys_down() { return {}; }
  // Sends the key events of the calls `keys` makes on this simulator as one batch that no other
  // program's keys can come between, unless one of `held` (evdev codes) is down when it would go
  // out: nothing is sent then, and the answer is false. A failing call fails the batch; on X11
  // nothing of it is sent then. Text entry does not belong in a batch.
  virtual Result<bool> send_unless_held(const std::vector<uint16_t>& held, const std::function<Status()>& keys) {
    for (uint16_t key : keys_down())
      for (uint16_t h : held)
        if (key == h) return false;
    Status made = keys();
    if (!made) return std::move(made).take_error();
    return true;
  }
};

// The application's one simulator; `simulator` is null until the initialising command ran.
struct InputSimulatorState {
  std::mutex mu;
  std::unique_ptr<InputSimulator> simulator;  // guarded by mu
};

// An X11 simulator through the XTest extension on `display_name` (empty: $DISPLAY).
Result<std::unique_ptr<InputSimulator>> open_xtest_simulator(const std::string& display_name = {});

}  // namespace velto::platform::input
