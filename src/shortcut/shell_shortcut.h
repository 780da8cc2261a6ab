#pragma once
// The shell implementation of global shortcuts: a binding becomes a system-wide key combination
// of the desktop's global-shortcut service, whose handler forwards presses and releases to
// handle_shortcut_event.
//
// The service on Linux is our own: it parses its shortcut texts, keeps the table of shortcuts
// registered through it, and grabs them on the X display through a KeyGrabber (press and release
// both reported, a held key does not repeat). Its texts are "+"-joined, case-insensitive words:
// the modifiers "shift", "ctrl"/"control", "alt"/"option", "super"/"cmd"/"command"/"meta"/"win"/
// "windows" and "cmdorctrl"/"commandorcontrol" (Control here), either side of each, and exactly
// one key named as in bindings ("space", "f5", "keypadenter"). Side-specific modifiers, fn, mouse
// buttons and keys without a key code are not shortcuts of this service.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/keyboard/key_grabber.h"
#include "settings/app_settings.h"
#include "shortcut/shortcut_app.h"
#include "utils/result.h"

namespace velto::shortcut {

struct ShellShortcut {
  uint8_t groups = 0;  // platform::keyboard::ModifierGroup bits
  uint16_t key = 0;    // evdev code
  friend auto operator<=>(const ShellShortcut&, const ShellShortcut&) = default;
};

class GlobalShortcutService {
 public:
  using Handler = std::function<void(const ShellShortcut& shortcut, bool pressed)>;
  using GrabberOpener = std::function<Result<std::unique_ptr<platform::keyboard::KeyGrabber>>(
      platform::keyboard::KeyGrabber::Listener listener)>;

  // Opens the grabber now; when it cannot be opened every registration fails with its reason.
  static std::shared_ptr<GlobalShortcutService> create(const GrabberOpener& open_grabber);
  ~GlobalShortcutService();

  // The service's parser.
  static Result<ShellShortcut> parse(std::string_view text);
  // "ctrl+alt+shift+super+space" (only the modifiers present).
  static std::string canonical_text(const ShellShortcut& shortcut);

  // False when the grabber could not be opened (no X display); `unavailable_reason` says why.
  bool available() const { return grabber_ != nullptr; }
  const std::string& unavailable_reason() const { return unavailable_; }

  // Whether a shortcut equal to this one is registered through the service.
  bool is_registered(const ShellShortcut& shortcut);
  // Grabs the shortcut and routes its presses and releases to `handler` (on the service's grab
  // thread). Fails with the grabber's reason.
  Status register_shortcut(const ShellShortcut& shortcut, Handler handler);
  // Gives the shortcut back and forgets its handler.
  Status unregister_shortcut(const ShellShortcut& shortcut);

 private:
  GlobalShortcutService() = default;
  void deliver(const platform::keyboard::KeyCombo& combo, bool pressed);

  std::mutex mu_;
  std::map<ShellShortcut, Handler> table_;  // guarded by mu_
  std::unique_ptr<platform::keyboard::KeyGrabber> grabber_;
  std::string unavailable_;  // why there is no grabber
};

// Step-by-step checks of a text for the service: "Shortcut cannot be empty", the fn refusal, the
// modifiers-only refusal, then the service's parser ("Failed to parse shortcut '{}': {}").
Status validate_shell_shortcut(const std::string& text);
// Validates, parses and registers the binding's current text with a handler that forwards to
// handle_shortcut_event under the binding's id.
Status register_shell_shortcut(ShortcutApp& app, const settings::ShortcutBinding& binding);
Status unregister_shell_shortcut(ShortcutApp& app, const settings::ShortcutBinding& binding);

}  // namespace velto::shortcut
