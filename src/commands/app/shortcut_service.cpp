#include "commands/app/shortcut_service.h"

#include "logging/log.h"

namespace velto::commands {
namespace {
constexpr const char* kShortcutTarget = "nodra_app_lib::shortcut";
}  // namespace

Result<BindingResponse> UnavailableShortcutService::change_binding(const std::string&, const std::string&) {
  return make_error(kShortcutsUnavailable);
}
void UnavailableShortcutService::suspend_all() { log::debug(kShortcutTarget, "No global shortcuts to suspend"); }
void UnavailableShortcutService::resume_all() { log::debug(kShortcutTarget, "No global shortcuts to resume"); }
Result<ImplementationChangeResult> UnavailableShortcutService::change_keyboard_implementation(const std::string&) {
  return make_error(kShortcutsUnavailable);
}
void UnavailableShortcutService::apply_post_process_binding(bool enabled) {
  log::debug(kShortcutTarget, "No global shortcuts: the post-processing binding is not {}",
             enabled ? "registered" : "unregistered");
}
Status UnavailableShortcutService::start_binding_capture(const std::string&) { return make_error(kShortcutsUnavailable); }
Status UnavailableShortcutService::stop_binding_capture() { return make_error(kShortcutsUnavailable); }
SecureInputStatus UnavailableShortcutService::secure_input_status() { return {}; }
Result<KeyboardDiagnosticReport> UnavailableShortcutService::run_keyboard_diagnostic(std::chrono::seconds) {
  return make_error(std::string("Failed to create keyboard listener: ") + kShortcutsUnavailable);
}

ShortcutService& shortcuts_of(AppContext& app) {
  if (auto s = app.state.try_get<ShortcutService>()) return *s;
  static UnavailableShortcutService fallback;
  return fallback;
}

}  // namespace velto::commands
