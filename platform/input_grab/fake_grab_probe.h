#pragma once
// A probe that answers from a script: one reading per question, the last one repeated. A reading
// that is on after one that was off begins a grab; begin_grab() begins one between two readings
// that are both on (one grab ended and another began in between).

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/input_grab/grab_probe.h"

namespace velto::platform::input_grab {

class ScriptedGrabProbe final : public KeyboardGrabProbe {
 public:
  explicit ScriptedGrabProbe(std::vector<bool> readings = {false}) : readings_(std::move(readings)) {}
  bool keyboard_grabbed() override {
    std::lock_guard lock(mu_);
    const bool on = readings_.empty() ? false : readings_[std::min(next_, readings_.size() - 1)];
    ++next_;
    if (on && !last_) ++grabs_begun_;
    last_ = on;
    return on;
  }
  uint64_t grabs_begun() override {
    std::lock_guard lock(mu_);
    return grabs_begun_;
  }
  void begin_grab() {
    std::lock_guard lock(mu_);
    ++grabs_begun_;
  }
  std::optional<GrabHolder> holder() override {
    std::lock_guard lock(mu_);
    ++holder_asked_;
    return holder_;
  }
  uint64_t focus_moves() override {
    std::lock_guard lock(mu_);
    return focus_moves_;
  }
  // The focus moved to another window.
  void move_focus() {
    std::lock_guard lock(mu_);
    ++focus_moves_;
  }
  void set_readings(std::vector<bool> readings) {
    std::lock_guard lock(mu_);
    readings_ = std::move(readings);
    next_ = 0;
  }
  void set_holder(std::optional<GrabHolder> h) {
    std::lock_guard lock(mu_);
    holder_ = std::move(h);
  }
  size_t asked() {
    std::lock_guard lock(mu_);
    return next_;
  }
  int holder_asked() {
    std::lock_guard lock(mu_);
    return holder_asked_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> readings_;        // guarded by mu_
  size_t next_ = 0;                   // guarded by mu_
  std::optional<GrabHolder> holder_;  // guarded by mu_
  int holder_asked_ = 0;              // guarded by mu_
  uint64_t focus_moves_ = 0;          // guarded by mu_
  uint64_t grabs_begun_ = 0;          // guarded by mu_
  bool last_ = false;                 // guarded by mu_: the previous reading
};

}  // namespace velto::platform::input_grab
