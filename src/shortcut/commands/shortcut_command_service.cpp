/*
 * Forwards the command layer's shortcut requests to the free functions that work on the shared
 * application object. Results are repacked from the shortcut code's types into the command types,
 * with errors passed through. Secure-input status and the diagnostic go to the optional watch
 * callbacks when these are set.
 */
#include "shortcut/commands/shortcut_command_service.h"

#include "shortcut/shortcuts.h"

namespace velto::shortcut {
namespace {

// A failed Result stays an error, while a refusal reported inside the response (success false with
// an error text) remains a successful Result.
Result<commands::BindingResponse> as_command_result(Result<BindingResponse> r) {
  if (!r.ok()) return std::move(r).take_error();
  return commands::BindingResponse{r->success, r->binding, r->error};
}

}  // namespace

// Each method that forwards dereferences app_ without a check, so app must not be null.
ShortcutCommandService::ShortcutCommandService(std::shared_ptr<ShortcutApp> app, DiagnosticClock clock,
                                               KeyboardGrabWatch watch)
    : app_(std::move(app)), clock_(std::move(clock)), watch_(std::move(watch)) {}

Result<commands::BindingResponse> ShortcutCommandService::change_binding(const std::string& id,
                                                                          const std::string& shortcut) {
  // The namespace qualifier is needed because the member of the same name hides the free function.
  return as_command_result(shortcut::change_binding(*app_, id, shortcut));
}

void ShortcutCommandService::suspend_all() { suspend_all_shortcuts(*app_); }

void ShortcutCommandService::resume_all() { resume_all_shortcuts(*app_); }

Result<commands::ImplementationChangeResult> ShortcutCommandService::change_keyboard_implementation(
    const std::string& implementation) {
  auto r = switch_keyboard_implementation(*app_, implementation);
  if (!r.ok()) return std::move(r).take_error();
  return commands::ImplementationChangeResult{r->success, r->reset_bindings};
}

void ShortcutCommandService::apply_post_process_binding(bool enabled) {
  shortcut::apply_post_process_binding(*app_, enabled);
}

Status ShortcutCommandService::start_binding_capture(const std::string& binding_id) {
  return start_nodra_keys_recording(*app_, binding_id);
}

Status ShortcutCommandService::stop_binding_capture() { return stop_nodra_keys_recording(*app_); }

commands::SecureInputStatus ShortcutCommandService::secure_input_status() {
  // Calling an empty std::function throws, so without a watch a default-constructed status is
  // returned.
  return watch_.status ? watch_.status() : commands::SecureInputStatus{};
}

Result<commands::KeyboardDiagnosticReport> ShortcutCommandService::run_keyboard_diagnostic(
    std::chrono::seconds length) {
  // The watch's diagnostic takes precedence, and clock_ is then not used.
  if (watch_.diagnostic) return watch_.diagnostic(length);
  return measure_keyboard(app_->open_tap(), length, clock_);
}

}  // namespace velto::shortcut
