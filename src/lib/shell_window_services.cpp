/*
 * Turns window requests into tasks queued for the shell's main thread, where the window is looked
 * up by label and then hidden or dragged. Callers get no result back: a missing window or a failed
 * call shows up only in the log. The card's fit and text skip that queue and go straight to the
 * logging fallback.
 */
#include "lib/shell_window_services.h"

#include "logging/log.h"

namespace velto::desktop {
namespace {

constexpr const char* kWindowsTarget = "nodra_app_lib::windows";

class ShellWindowServices final : public commands::WindowServices {
 public:
  explicit ShellWindowServices(shell::Shell& shell) : shell_(shell) {}

  void close_dictation_card() override {
    on_window(kDictationCardLabel, "close the dictation card", [this] { return shell_.hide(kDictationCardLabel); });
  }
  void fit_dictation_card(double height) override { fallback_.fit_dictation_card(height); }
  std::optional<std::string> dictation_card_text() override { return fallback_.dictation_card_text(); }
  void start_overlay_drag() override {
    on_window(kOverlayLabel, "drag the overlay", [this] { return shell_.start_dragging(kOverlayLabel); });
  }

 private:
  template <typename Work>
  void on_window(const char* label, const char* what, Work work) {
    // The window check waits for the queued task, so it sees the windows as they are when the work
    // runs. The task keeps a bare `this` and uncopied text pointers, so both must outlive it.
    shell_.run_on_main([this, label, what, work] {
      if (!shell_.has_window(label)) {
        log::debug(kWindowsTarget, "No {} window to {}", label, what);
        return;
      }
      if (Status s = work(); !s.ok()) log::warn(kWindowsTarget, "Failed to {}: {}", what, s.error());
    });
  }

  shell::Shell& shell_;
  commands::LoggingWindowServices fallback_;
};

}  // namespace

std::shared_ptr<commands::WindowServices> make_shell_window_services(shell::Shell& shell) {
  return std::make_shared<ShellWindowServices>(shell);
}

}  // namespace velto::desktop
