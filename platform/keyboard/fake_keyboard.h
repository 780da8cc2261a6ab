#pragma once
// Test doubles of the keyboard services: a tap whose inputs the test feeds by hand, and a
// grabber that records its grabs and lets the test press and release them. Both run the
// handler or listener on the test's own thread.

#include <algorithm>
#include <functional>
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

// What the fake taps opened through one opener share with the test: every open tap receives
// the inputs the test feeds, as every X client with a tap would.
struct FakeTapControl {
  struct Open {
    const void* tap;
    TapHandler* handler;
    std::vector<KeyGrab> grabs;
  };
  std::mutex mu;
  std::vector<Open> taps;                // guarded by mu
  std::set<KeyGrab> held_elsewhere;      // guarded by mu: grabs another program holds
  int opened = 0;                        // guarded by mu
  std::optional<std::string> fail_open;  // guarded by mu; the next opens fail with this text

  void key(uint16_t evdev, bool down) { input({down ? TapInput::Kind::KeyDown : TapInput::Kind::KeyUp, evdev}); }
  void button(uint32_t number, bool down) {
    input({down ? TapInput::Kind::ButtonDown : TapInput::Kind::ButtonUp, number});
  }
  void input(TapInput in) {
    std::lock_guard lock(mu);
    for (auto& t : taps) t.handler->on_input(in);
  }
  // As the X tap does for a grabbed press: asks the taps that grab the key whether to keep it
  // from the focused window; nothing when no open tap grabs it.
  std::optional<bool> grabbed_press(uint16_t evdev, uint8_t groups) {
    std::lock_guard lock(mu);
    std::optional<bool> keep;
    for (auto& t : taps)
      for (const auto& g : t.grabs)
        if (g.key == evdev) {
          keep = keep.value_or(false) || t.handler->swallow(evdev, groups);
          break;
        }
    return keep;
  }
  size_t open_taps() {
    std::lock_guard lock(mu);
    return taps.size();
  }
  bool open() { return open_taps() > 0; }
  // The grabs of every open tap, sorted.
  std::vector<KeyGrab> current_grabs() {
    std::lock_guard lock(mu);
    std::vector<KeyGrab> all;
    for (const auto& t : taps) all.insert(all.end(), t.grabs.begin(), t.grabs.end());
    std::sort(all.begin(), all.end());
    return all;
  }
  // Whether some open tap grabs the key with some modifier combination.
  bool grabs_key(uint16_t evdev) {
    for (const auto& g : current_grabs())
      if (g.key == evdev) return true;
    return false;
  }
};

class FakeKeyTap final : public KeyTap {
 public:
  FakeKeyTap(std::shared_ptr<FakeTapControl> control, TapHandler& handler) : control_(std::move(control)) {
    handler.on_start({});
    std::lock_guard lock(control_->mu);
    control_->taps.push_back({this, &handler, {}});
    ++control_->opened;
  }
  ~FakeKeyTap() override {
    std::lock_guard lock(control_->mu);
    auto& t = control_->taps;
    t.erase(std::remove_if(t.begin(), t.end(), [&](const FakeTapControl::Open& o) { return o.tap == this; }), t.end());
  }
  std::vector<KeyGrab> set_grabs(const std::vector<KeyGrab>& grabs) override {
    std::lock_guard lock(control_->mu);
    std::vector<KeyGrab> kept, left_out;
    for (const auto& g : grabs) (control_->held_elsewhere.count(g) ? left_out : kept).push_back(g);
    for (auto& t : control_->taps)
      if (t.tap == this) t.grabs = kept;
    return left_out;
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
    if (on_grab) on_grab(combo);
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
  std::function<void(const KeyCombo&)> on_grab;  // runs at the start of every grab

 private:
  std::mutex mu_;
  std::set<KeyCombo> grabbed_;  // guarded by mu_
  Listener listener_;
};

}  // namespace velto::platform::keyboard
