#pragma once
// A probe that answers from a script: one reading per question, the last one repeated.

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
    return on;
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
};

}  // namespace velto::platform::input_grab
