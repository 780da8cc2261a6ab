#pragma once
// The shortcut commands' service over the application's global shortcuts (`ShortcutApp`):
// binding changes, suspension, the implementation switch and binding capture go to the shortcut
// code; X11 has no Secure Input, so its status is always clear; the keyboard diagnostic listens
// on the display's keyboard tap.

#include <memory>

#include "commands/app/shortcut_service.h"
#include "shortcut/commands/keyboard_diagnostic.h"
#include "shortcut/shortcut_app.h"

namespace velto::shortcut {

class ShortcutCommandService final : public commands::ShortcutService {
 public:
  explicit ShortcutCommandService(std::shared_ptr<ShortcutApp> app, DiagnosticClock clock = {});

  Result<commands::BindingResponse> change_binding(const std::string& id, const std::string& shortcut) override;
  void suspend_all() override;
  void resume_all() override;
  Result<commands::ImplementationChangeResult> change_keyboard_implementation(
      const std::string& implementation) override;
  void apply_post_process_binding(bool enabled) override;
  Status start_binding_capture(const std::string& binding_id) override;
  Status stop_binding_capture() override;
  commands::SecureInputStatus secure_input_status() override;
  Result<commands::KeyboardDiagnosticReport> run_keyboard_diagnostic(std::chrono::seconds length) override;

 private:
  std::shared_ptr<ShortcutApp> app_;
  DiagnosticClock clock_;
};

}  // namespace velto::shortcut
