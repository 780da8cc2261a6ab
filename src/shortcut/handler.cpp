#include "shortcut/handler.h"

#include "logging/log.h"
#include "nodra_keys/keys_label.h"
#include "shortcut/bindings.h"

namespace velto::shortcut {

void handle_shortcut_event(ShortcutApp& app, const std::string& binding_id, const std::string& hotkey_string,
                           bool is_pressed) {
  const settings::AppSettings s = app.settings();
  if (binding_id == "transcribe" || binding_id == "transcribe_with_post_process") {
    if (!app.target().post_input(binding_id, hotkey_string, is_pressed, s.shortcut_activation,
                                 std::chrono::milliseconds(s.hold_threshold_ms)))
      log::warn(kHandlerTarget, "TranscriptionCoordinator is not initialized");
    return;
  }
  if (is_cancel_binding(binding_id)) {
    // Escape does its everyday work in other programs unless a dictation is recording; a cancel
    // before the recording manager exists has nothing to cancel.
    if (is_pressed && app.target().recording().value_or(false))
      (void)app.target().run_action(kCancelBinding, hotkey_string, true);
    return;
  }
  if (!app.target().run_action(binding_id, hotkey_string, is_pressed))
    log::warn(kHandlerTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
              binding_id, nodra_keys::shortcut_keys_label(hotkey_string), is_pressed);
}

}  // namespace velto::shortcut
