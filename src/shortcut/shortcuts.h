#pragma once
// Keeping the registered shortcuts in line with the settings, whichever keyboard implementation
// is active: start-up, suspend and resume, changing and resetting one binding with validation and
// roll-back, the cancel binding that exists only while a dictation records, switching the
// implementation, and binding capture. These are the bodies of the shortcut commands; they block
// while the keyboard hook's manager thread answers, so none may run on that thread.
//
// Every setting they change goes through the settings store's single update operation, so a
// change saved by another command meanwhile is never overwritten.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nodra_keys/listener.h"
#include "settings/app_settings.h"
#include "shortcut/shortcut_app.h"
#include "utils/result.h"

namespace velto::shortcut {

// The result of change_binding and reset_binding.
struct BindingResponse {
  bool success = false;
  std::optional<settings::ShortcutBinding> binding;  // as stored; none when not successful
  std::optional<std::string> error;                  // none when successful
};
// {"success", "binding", "error"} in that order.
nlohmann::ordered_json to_json(const BindingResponse& r);

// The result of change_keyboard_implementation_setting.
struct ImplementationChangeResult {
  bool success = true;
  std::vector<std::string> reset_bindings;  // ids reset to their default text, in visiting order
};
// {"success", "reset_bindings"} in that order.
nlohmann::ordered_json to_json(const ImplementationChangeResult& r);

// ---- start-up ----

// Once per application: starts the implementation the settings name (the hook falls back to the
// shell service, and saves that choice, when it cannot start), reconciles the Secure Input
// fallback and marks shortcuts initialised. Later calls only log that they already are.
void initialize_shortcuts(ShortcutApp& app);
void init_shortcuts(ShortcutApp& app);
void init_shell_shortcuts(ShortcutApp& app);

// ---- per implementation (settings loaded afresh) ----

Status register_binding(ShortcutApp& app, const settings::ShortcutBinding& binding);
Status unregister_binding(ShortcutApp& app, const settings::ShortcutBinding& binding);
Status register_binding_with(ShortcutApp& app, const settings::ShortcutBinding& binding,
                             settings::KeyboardImplementation implementation);
Status unregister_binding_with(ShortcutApp& app, const settings::ShortcutBinding& binding,
                               settings::KeyboardImplementation implementation);

// ---- suspend and resume ----

std::map<std::string, settings::ShortcutBinding> load_bindings(ShortcutApp& app);
// Unregisters every stored binding but "cancel"; failures are logged at debug level.
void suspend_all_shortcuts(ShortcutApp& app);
// Registers every stored binding but "cancel", and "transcribe_with_post_process" only while
// post-processing is on.
void resume_all_shortcuts(ShortcutApp& app);

// ---- one binding ----

// "Shortcut cannot be empty", "Invalid shortcut for NodraKeys: {}", or the shell service's checks.
Status validate_shortcut(const std::string& text, settings::KeyboardImplementation implementation);
// change_binding: rejects "Binding cannot be empty" and validation failures (the old text is
// registered again); answers success false for an id found nowhere or a failed registration.
// "cancel" is validated and stored, and registered at the next dictation. A changed
// "transcribe_with_post_process" is stored but registered only while post-processing is on.
Result<BindingResponse> apply_binding_change(ShortcutApp& app, const std::string& id, const std::string& text);
void restore_previous_binding(ShortcutApp& app, const settings::ShortcutBinding& previous);
Result<BindingResponse> change_binding(ShortcutApp& app, const std::string& id, const std::string& binding);
// "Binding with id '{}' not found" unless stored; else change_binding with its default text.
Result<BindingResponse> reset_binding(ShortcutApp& app, const std::string& id);

// The effect of change_post_process_enabled_setting once it has stored the flag: registers or
// unregisters "transcribe_with_post_process" with the active implementation.
void apply_post_process_binding(ShortcutApp& app, bool enabled);

// ---- the cancel binding ----

// A dictation became active (it starts recording) or inactive (stopped or cancelled): the
// cancel binding is wanted exactly while it is active; a task on the runtime brings the
// registration in line.
void dictation_active_changed(ShortcutApp& app, bool active);
void spawn_shortcut_task(ShortcutApp& app);
// The cancel task's body: registers or unregisters "cancel" until the registration matches the
// wanted flag, the stored text and the active implementation. Failures are logged and retried by
// the next task.
void set_cancel_shortcut_registered(ShortcutApp& app);

// ---- implementation ----

// "nodra_keys" or "shell".
std::string get_keyboard_implementation(ShortcutApp& app);
// change_keyboard_implementation_setting: moves every binding to the requested implementation
// (an unknown text selects the shell's), resetting those it refuses to their default text, and
// sends "settings-changed". Rejects only when the hook cannot start ("Failed to initialize
// NodraKeys: {}. Reverted to Shell.").
Result<ImplementationChangeResult> switch_keyboard_implementation(ShortcutApp& app, const std::string& requested);

// ---- binding capture ----

// start_nodra_keys_recording: suspends the shortcuts and reports every key event to the front
// end as "nodra-keys-event" until stop. Errors: "nodra-keys is not the active keyboard
// implementation", the capture check's refusal ("secure-input-active" while another program holds
// the keyboard), "NodraKeysState not initialized", "Already recording", "Failed to create
// keyboard listener: {}".
Status start_nodra_keys_recording(ShortcutApp& app, const std::string& binding_id);
// stop_nodra_keys_recording: ends a capture (if any) and resumes the shortcuts.
Status stop_nodra_keys_recording(ShortcutApp& app);
// The payload of "nodra-keys-event": "modifiers" lists "ctrl", "option", "shift", "command" for a
// group held on both sides and "fn"; "key" the key's name in lower case or null; "is_key_down";
// "hotkey_string" the storable text of what is held, or "" for nothing.
nlohmann::json nodra_keys_event_payload(const nodra_keys::KeyEvent& event);

}  // namespace velto::shortcut
