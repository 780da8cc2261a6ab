#pragma once
// Doubles of the focus sources: they answer what the test set, and count the questions.

#include <mutex>
#include <optional>
#include <vector>

#include "platform/focus/focus_source.h"

namespace velto::platform::focus {

class FakeActiveWindow final : public ActiveWindow {
 public:
  std::optional<ActiveApplication> active_application() override {
    std::lock_guard lock(mu_);
    ++asked_;
    return app_;
  }
  void set(std::optional<ActiveApplication> app) {
    std::lock_guard lock(mu_);
    app_ = std::move(app);
  }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::optional<ActiveApplication> app_;  // guarded by mu_
  int asked_ = 0;                         // guarded by mu_
};

class FakeAccessibilityFocus final : public AccessibilityFocus {
 public:
  std::optional<FocusedElement> focused_element(std::optional<int32_t> pid) override {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
    return element_;
  }
  void set(std::optional<FocusedElement> element) {
    std::lock_guard lock(mu_);
    element_ = std::move(element);
  }
  // The pid hint of every question, in order.
  std::vector<std::optional<int32_t>> pids() {
    std::lock_guard lock(mu_);
    return pids_;
  }

 private:
  std::mutex mu_;
  std::optional<FocusedElement> element_;       // guarded by mu_
  std::vector<std::optional<int32_t>> pids_;    // guarded by mu_
};

}  // namespace velto::platform::focus
