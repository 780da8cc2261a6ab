#pragma once
// What the shortcut commands need of the global-shortcut subsystem, behind one narrow interface:
// changing a binding, suspending and resuming them all, switching the keyboard implementation,
// capturing a new shortcut, the Secure Input status and the keyboard diagnostic. The application
// registers its implementation as a managed object (`ShortcutService`); until it does,
// `UnavailableShortcutService` serves and refuses every change with a plain text. Every method
// may be called from any thread but the keyboard hook's own; some block until the hook answers.

#include <chrono>
#include <string>

#include "commands/bindings/shortcut_types.h"
#include "commands/call.h"
#include "utils/result.h"

namespace velto::commands {

class ShortcutService {
 public:
  virtual ~ShortcutService() = default;

  // Gives the binding a new shortcut: validated and registered with the active implementation,
  // then stored. An id found nowhere or a failed registration answers success false; an empty
  // shortcut or one the implementation refuses is an error. Stores nothing unless it succeeds.
  virtual Result<BindingResponse> change_binding(const std::string& id, const std::string& shortcut) = 0;
  // Takes every binding but "cancel" out of force, and puts them back; failures are logged only.
  virtual void suspend_all() = 0;
  virtual void resume_all() = 0;
  // The implementation's text as received ("nodra_keys", or the shell's value); every binding
  // moves to it and those it refuses are reset to their default shortcut.
  virtual Result<ImplementationChangeResult> change_keyboard_implementation(const std::string& implementation) = 0;
  // Post-processing was switched: registers or unregisters "transcribe_with_post_process" with
  // the active implementation. The outcome is of no interest to the caller.
  virtual void apply_post_process_binding(bool enabled) = 0;
  // Binding capture: key events reach the front end instead of firing bindings until stop.
  virtual Status start_binding_capture(const std::string& binding_id) = 0;
  virtual Status stop_binding_capture() = 0;
  virtual SecureInputStatus secure_input_status() = 0;
  // Counts key and mouse events for `length`; blocks that long.
  virtual Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(std::chrono::seconds length) = 0;
};

// No global shortcuts: changes are refused, suspend and resume do nothing, and there is no
// Secure Input to report.
class UnavailableShortcutService final : public ShortcutService {
 public:
  Result<BindingResponse> change_binding(const std::string& id, const std::string& shortcut) override;
  void suspend_all() override;
  void resume_all() override;
  Result<ImplementationChangeResult> change_keyboard_implementation(const std::string& implementation) override;
  void apply_post_process_binding(bool enabled) override;
  Status start_binding_capture(const std::string& binding_id) override;
  Status stop_binding_capture() override;
  SecureInputStatus secure_input_status() override;
  Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(std::chrono::seconds length) override;
};

// The text every refusal of UnavailableShortcutService carries.
inline constexpr const char* kShortcutsUnavailable = "Global shortcuts are not available in this build";

// The registered service, or the process-wide UnavailableShortcutService.
ShortcutService& shortcuts_of(AppContext& app);

}  // namespace velto::commands
