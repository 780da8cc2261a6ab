#pragma once
// What call detection reads of the desktop: which other programs record from a microphone, and
// the top-level windows with their class and title (browsers show the meeting service there).
// The Linux implementation asks the sound server's recording streams and the X server; tests
// script a fake.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform::calls {

// A program recording from a microphone.
struct MicUser {
  std::string binary;  // the executable's name, as the sound server reports it; may be empty
  std::string name;    // the client's name (application.name); may be empty
  int64_t pid = -1;    // -1 when unknown
  bool operator==(const MicUser&) const = default;
};

// A top-level window.
struct DesktopWindow {
  std::string instance;  // WM_CLASS instance, e.g. "google-chrome"
  std::string klass;     // WM_CLASS class, e.g. "Google-chrome"
  std::string title;     // UTF-8
  int64_t pid = -1;
  bool operator==(const DesktopWindow&) const = default;
};

class CallSignals {
 public:
  virtual ~CallSignals() = default;
  // Every recording stream on a microphone (monitors of outputs excluded) of a process other
  // than this one, in the server's order; none when the sound server cannot be asked.
  virtual std::optional<std::vector<MicUser>> microphone_users() = 0;
  // The desktop's top-level windows, in stacking or client-list order.
  virtual std::vector<DesktopWindow> windows() = 0;
  // The WM_CLASS instance of the window in front, if any.
  virtual std::optional<std::string> frontmost_instance() = 0;
};

// The sound server of PULSE_SERVER (or the user's) and the X display of DISPLAY, asked afresh at
// every call; whichever is missing gives nothing.
std::unique_ptr<CallSignals> desktop_call_signals();

// Answers what the test set; any thread.
class ScriptedCallSignals final : public CallSignals {
 public:
  void set_microphone_users(std::optional<std::vector<MicUser>> users) {
    std::lock_guard lock(mu_);
    users_ = std::move(users);
  }
  void set_windows(std::vector<DesktopWindow> windows, std::optional<std::string> frontmost = std::nullopt) {
    std::lock_guard lock(mu_);
    windows_ = std::move(windows);
    frontmost_ = std::move(frontmost);
  }
  std::optional<std::vector<MicUser>> microphone_users() override {
    std::lock_guard lock(mu_);
    return users_;
  }
  std::vector<DesktopWindow> windows() override {
    std::lock_guard lock(mu_);
    return windows_;
  }
  std::optional<std::string> frontmost_instance() override {
    std::lock_guard lock(mu_);
    return frontmost_;
  }

 private:
  std::mutex mu_;
  std::optional<std::vector<MicUser>> users_ = std::vector<MicUser>{};  // guarded by mu_
  std::vector<DesktopWindow> windows_;                                 // guarded by mu_
  std::optional<std::string> frontmost_;                               // guarded by mu_
};

}  // namespace velto::platform::calls
