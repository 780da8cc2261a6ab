#pragma once
// The one entry point from either keyboard implementation into the dictation: every press and
// every release of a registered binding comes here, on the thread of the implementation that saw
// it (the keyboard hook's manager thread, or the shell service's grab thread).

#include <chrono>
#include <optional>
#include <string>

#include "settings/enums.h"
#include "shortcut/shortcut_app.h"

namespace velto::shortcut {

// The dictation side, as shortcuts reach it.
class ShortcutTarget {
 public:
  virtual ~ShortcutTarget() = default;
  // Queues one input for the transcription coordinator without waiting; false when no
  // coordinator runs yet.
  virtual bool post_input(const std::string& binding_id, const std::string& hotkey_string, bool is_pressed,
                          settings::ShortcutActivation activation, std::chrono::milliseconds hold_threshold) = 0;
  // Whether a dictation records now; nothing before the recording manager exists.
  virtual std::optional<bool> recording() = 0;
  // Runs the start (or stop) of the binding's entry in the action table, on the calling thread;
  // false when the table has no entry for the id.
  virtual bool run_action(const std::string& binding_id, const std::string& hotkey_string, bool start) = 0;
};

// Reads the settings afresh; "transcribe" and "transcribe_with_post_process" go to the coordinator
// with the activation mode and hold threshold of this moment; "cancel" acts on a press while a
// dictation records; any other id runs its action's start on a press and stop on a release. Never
// fails; what cannot be delivered is logged.
void handle_shortcut_event(ShortcutApp& app, const std::string& binding_id, const std::string& hotkey_string,
                           bool is_pressed);

}  // namespace velto::shortcut
