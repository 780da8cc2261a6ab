#pragma once
// The shortcut commands' service over the application's global shortcuts (`ShortcutApp`):
// binding changes, suspension, the implementation switch and binding capture go to the shortcut
// code. Secure Input's stand-in, another program's keyboard grab, is reported by the application's
// keyboard-grab watch when it runs one; without it the status is always clear and the keyboard
// diagnostic listens on the display's keyboard tap alone.

#include <chrono>
#include <functional>
#include <memory>

#include "commands/app/shortcut_service.h"
#include "shortcut/commands/keyboard_diagnostic.h"
#include "shortcut/shortcut_app.h"

namespace velto::shortcut {

// The application's keyboard-grab watch: its status snapshot, and the diagnostic that also says
// whether the keyboard was held meanwhile.
struct KeyboardGrabWatch {
  std::function<commands::SecureInputStatus()> status;
  std::function<Result<commands::KeyboardDiagnosticReport>(std::chrono::seconds)> diagnostic;
};

class ShortcutCommandService final : public commands::ShortcutService {
 public:
  explicit ShortcutCommandService(std::shared_ptr<ShortcutApp> app, DiagnosticClock clock = {},
                                  KeyboardGrabWatch watch = {});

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
  KeyboardGrabWatch watch_;
};

}  // namespace velto::shortcut
