#pragma once
// Test doubles of the keyboard services: a tap whose inputs the test feeds by hand, and a
// grabber that records its grabs and lets the test press and release them. Both run the
// handler or listener on the test's own thread.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keyboard/key_grabber.h"
#include "platform/keyboard/key_tap.h"

namespace velto::platform::keyboard {

// What a fake tap shares with the test that made it.
struct FakeTapControl {
  std::mutex mu;
  TapHandler* handler = nullptr;       // guarded by mu; null once the tap is gone
  std::vector<KeyGrab> grabs;          // guarded by mu; the last set
  int opened = 0;                      // guarded by mu
  std::optional<std::string> fail_open;  // the next open fails with this text

  void key(uint16_t evdev, bool down) { input({down ? TapInput::Kind::KeyDown : TapInput::Kind::KeyUp, evdev}); }
  void button(uint32_t number, bool down) {
    input({down ? TapInput::Kind::ButtonDown : TapInput::Kind::ButtonUp, number});
  }
  void input(TapInput in) {
    std::lock_guard lock(mu);
    if (handler) handler->on_input(in);
  }
  // As the X tap does for a grabbed press: asks whether to keep it from the focused window.
  std::optional<bool> grabbed_press(uint16_t evdev, uint8_t groups) {
    std::lock_guard lock(mu);
    if (!handler) return std::nullopt;
    return handler->swallow(evdev, groups);
  }
  bool open() {
    std::lock_guard lock(mu);
    return handler != nullptr;
  }
  std::vector<KeyGrab> current_grabs() {
    std::lock_guard lock(mu);
    return grabs;
  }
};

class FakeKeyTap final : public KeyTap {
 public:
  FakeKeyTap(std::shared_ptr<FakeTapControl> control, TapHandler& handler) : control_(std::move(control)) {
    handler.on_start({});
    std::lock_guard lock(control_->mu);
    control_->handler = &handler;
    ++control_->opened;
  }
  ~FakeKeyTap() override {
    std::lock_guard lock(control_->mu);
    control_->handler = nullptr;
    control_->grabs.clear();
  }
  void set_grabs(const std::vector<KeyGrab>& grabs) override {
    std::lock_guard lock(control_->mu);
    control_->grabs = grabs;
    std::sort(control_->grabs.begin(), control_->grabs.end());
  }

 private:
  std::shared_ptr<FakeTapControl> control_;
};

inline TapOpener fake_tap_opener(std::shared_ptr<FakeTapControl> control) {
  return [control](TapHandler& handler) -> Result<std::unique_ptr<KeyTap>> {
    {
      std::lock_guard lock(control->mu);
      if (control->fail_open) {
        std::string why = *control->fail_open;
        return make_error(why);
      }
    }
    return std::unique_ptr<KeyTap>(std::make_unique<FakeKeyTap>(control, handler));
  };
}

class FakeKeyGrabber final : public KeyGrabber {
 public:
  explicit FakeKeyGrabber(Listener listener = {}) : listener_(std::move(listener)) {}
  void set_listener(Listener l) { listener_ = std::move(l); }

  Status grab(const KeyCombo& combo) override {
    std::lock_guard lock(mu_);
    if (held_elsewhere.count(combo)) return make_error("the key combination is held by another program");
    grabbed_.insert(combo);
    return {};
  }
  Status ungrab(const KeyCombo& combo) override {
    std::lock_guard lock(mu_);
    if (!grabbed_.erase(combo)) return make_error("the key combination is not grabbed");
    return {};
  }
  std::set<KeyCombo> grabbed() {
    std::lock_guard lock(mu_);
    return grabbed_;
  }
  // Delivers a press or release when the combination is grabbed; false otherwise.
  bool deliver(const KeyCombo& combo, bool pressed) {
    {
      std::lock_guard lock(mu_);
      if (!grabbed_.count(combo)) return false;
    }
    if (listener_) listener_(combo, pressed);
    return true;
  }

  std::set<KeyCombo> held_elsewhere;  // combinations another program holds

 private:
  std::mutex mu_;
  std::set<KeyCombo> grabbed_;  // guarded by mu_
  Listener listener_;
};

}  // namespace velto::platform::keyboard
