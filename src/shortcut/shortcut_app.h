#pragma once
// What the shortcut code reaches of the running application: fresh settings and their single
// update operation, front-end events, the dictation side that presses and releases go to, the
// asynchronous runtime, the keyboard services of the display, and the state it keeps under
// management (the keyboard hook's backend, the initialised marker, the cancel binding's
// registration). One per application, created at start-up and alive until the process ends;
// every operation taking it may be called from any thread unless its header says otherwise.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard/key_tap.h"
#include "platform/shell/event_emitter.h"
#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::shortcut {

class ShortcutTarget;
class GlobalShortcutService;
class NodraKeysState;

inline constexpr const char* kLogTarget = "nodra_app_lib::shortcut";
inline constexpr const char* kHandlerTarget = "nodra_app_lib::shortcut::handler";
inline constexpr const char* kNodraKeysTarget = "nodra_app_lib::shortcut::nodra_keys";
inline constexpr const char* kShellTarget = "nodra_app_lib::shortcut::shell_shortcut";

struct ShortcutAppDeps {
  // Loads the settings afresh (defaults when nothing is stored); never fails.
  std::function<settings::AppSettings()> get_settings;
  // The factory record.
  std::function<settings::AppSettings()> default_settings;
  // Loads, changes and saves under the settings lock; `change` may refuse with an error, then
  // nothing is saved.
  std::function<Result<settings::AppSettings>(const std::function<Status(settings::AppSettings&)>&)> update_settings;
  std::shared_ptr<shell::EventEmitter> events;
  // Where presses and releases go.
  std::shared_ptr<ShortcutTarget> target;
  // Starts a task on the asynchronous runtime and returns at once.
  std::function<void(std::function<void()>)> spawn;
  // Opens the keyboard tap of the hook and of binding capture.
  platform::keyboard::TapOpener open_tap;
  // The shell's global-shortcut service.
  std::shared_ptr<GlobalShortcutService> shell;
  // Re-applies the keyboard-grab fallback (nothing when empty).
  std::function<void()> reconcile_secure_input_fallback;
  // Whether a binding capture may start now: refused while another program holds the keyboard
  // (the capture would see no keys). Always allowed when empty.
  std::function<Status()> check_binding_capture;
  // The set of bindings another program holds changed (nothing when empty). Called on the
  // keyboard hook's manager thread, which it must not wait for.
  std::function<void()> held_bindings_changed;
};

class ShortcutApp {
 public:
  explicit ShortcutApp(ShortcutAppDeps deps);
  // Shuts the keyboard hook's threads down and waits for them.
  ~ShortcutApp();
  ShortcutApp(const ShortcutApp&) = delete;
  ShortcutApp& operator=(const ShortcutApp&) = delete;

  settings::AppSettings settings() const { return deps_.get_settings(); }
  settings::AppSettings defaults() const { return deps_.default_settings(); }
  // Logs a failed save; the caller carries on (the record is stored even when an API key could
  // not reach the credential store).
  Result<settings::AppSettings> update_settings(const std::function<Status(settings::AppSettings&)>& change);
  shell::EventEmitter& events() { return *deps_.events; }
  ShortcutTarget& target() { return *deps_.target; }
  GlobalShortcutService& shell() { return *deps_.shell; }
  const platform::keyboard::TapOpener& open_tap() const { return deps_.open_tap; }
  void spawn(std::function<void()> task) { deps_.spawn(std::move(task)); }
  void reconcile_secure_input_fallback() {
    if (deps_.reconcile_secure_input_fallback) deps_.reconcile_secure_input_fallback();
  }
  Status check_binding_capture() {
    return deps_.check_binding_capture ? deps_.check_binding_capture() : Status{};
  }

  // The keyboard hook's managed state: none until it has been started.
  std::shared_ptr<NodraKeysState> nodra_keys_state();
  // Manages `state` unless one is managed already; false (and `state` untouched) then.
  bool manage_nodra_keys_state(std::shared_ptr<NodraKeysState> state);

  // The bindings (ids, sorted) whose key combination another program grabs, as the keyboard hook
  // found them at its last registration: their presses reach that program too, and a window
  // manager's menu on them takes the keyboard away mid-dictation.
  std::vector<std::string> held_bindings() const {
    std::lock_guard lock(held_mu_);
    return held_;
  }
  // Records them; tells `held_bindings_changed` when they differ from before.
  void set_held_bindings(std::vector<std::string> ids) {
    {
      std::lock_guard lock(held_mu_);
      if (ids == held_) return;
      held_ = std::move(ids);
    }
    if (deps_.held_bindings_changed) deps_.held_bindings_changed();
  }

  // Marker: shortcuts were initialised once.
  std::atomic<bool> shortcuts_initialized{false};

  // The cancel binding is wanted while a dictation records, and registered by the cancel task.
  std::atomic<bool> cancel_wanted{false};
  struct CancelRegistration {
    std::vector<settings::ShortcutBinding> bindings;  // as registered (see cancel_bindings)
    settings::KeyboardImplementation implementation;  // where
  };
  std::mutex cancel_mu;  // serialises the cancel tasks
  std::optional<CancelRegistration> cancel_registered;  // guarded by cancel_mu

 private:
  ShortcutAppDeps deps_;
  std::mutex state_mu_;
  std::shared_ptr<NodraKeysState> nodra_keys_;  // guarded by state_mu_
  mutable std::mutex held_mu_;
  std::vector<std::string> held_;  // guarded by held_mu_
};

}  // namespace velto::shortcut
