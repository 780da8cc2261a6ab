#pragma once
// The watch on the keyboard being held by another program, and its fallback.
//
// Once a second the monitor reads the grab probe. A grab that lasts 3 whole seconds is
// *sustained*: while the application's own keyboard hook is the active implementation, the
// fallback then registers a shadow of every binding it can express with the shell's
// global-shortcut service, and records which bindings are covered, which only in a widened
// form, and which cannot fire at all. The tray and the front end ("secure-input-changed") hear
// of it when the fallback is reconciled and when the grab ends.
//
// All functions take the context by reference and may be called from any thread; a
// reconciliation may wait for the shell's main thread (shadow registration happens there).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/input_grab/grab_probe.h"
#include "platform/shell/event_emitter.h"
#include "platform/shell/own_popups.h"
#include "secure_input/secure_input_state.h"
#include "settings/app_settings.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace velto::secure_input {

// What a binding's text means to the fallback.
struct HotkeyShape {
  bool has_key = false;       // false: modifiers only
  bool mouse_button = false;  // the key is a mouse button
  bool uses_fn = false;
  bool one_sided = false;     // some modifier is held on one side only (left or right)
  std::string widened;        // the text with every modifier widened to either side
};

// The binding text read with the keyboard hook's grammar, or the parser's error.
Result<HotkeyShape> hotkey_shape(const std::string& text);

// What the fallback asks of the shortcut layer.
class ShortcutLayer {
 public:
  virtual ~ShortcutLayer() = default;
  // Whether the shortcuts have been initialised (until then the fallback waits).
  virtual bool shortcuts_initialized() = 0;
  // Registers or removes a binding with the shell's global-shortcut service (waits for the
  // main thread).
  virtual Status register_shell_shortcut(const settings::ShortcutBinding& binding) = 0;
  virtual Status unregister_shell_shortcut(const settings::ShortcutBinding& binding) = 0;
};

// What these functions reach; the application builds one and shares it.
struct SecureInputContext {
  std::shared_ptr<SecureInputState> state;
  std::shared_ptr<platform::input_grab::KeyboardGrabProbe> probe;
  std::shared_ptr<Clock> clock;
  std::function<settings::AppSettings()> settings;
  std::shared_ptr<ShortcutLayer> shortcuts;  // null: no shortcut layer, the fallback never activates
  std::function<void()> refresh_tray;        // empty: no tray
  std::shared_ptr<shell::EventEmitter> events;
  // The bindings another program grabs (empty when none or unknown).
  std::function<std::vector<std::string>()> held_bindings;
  // Asks the keyboard hook to find them again, without waiting for it (nothing when empty).
  std::function<void()> recheck_held_bindings;
  // The process's own menus (a GTK menu of ours, a panel's showing of the tray's menu), whose
  // grab is no other program's (none when empty).
  std::function<shell::OwnMenuState()> own_menus;
};

// Seconds of an unbroken grab after which it counts as sustained.
inline constexpr int kSustainSeconds = 3;
// While another program holds a binding, how often the monitor asks for it again (and at once
// when the focus moved).
inline constexpr std::chrono::seconds kHeldRecheckInterval{10};

// The program holding the keyboard, as far as the probe can tell.
std::optional<SecureInputCulprit> secure_input_owner(SecureInputContext& ctx);

// One tick of the monitor: reads the probe and moves the state (off, on, sustained, off),
// reconciling the fallback and announcing changes as they happen; then, while another program
// holds a binding, asks for it again when the focus moved or kHeldRecheckInterval has passed.
// A grab held by a menu of this process is none of these: a GTK menu of ours that is open, or a
// panel's showing of the tray's menu, which claims the grab seen with it or at the next tick (the
// panel grabs right after it says it shows the menu) until the grab ends, another one begins or
// the panel says the menu closed.
void poll_secure_input(SecureInputContext& ctx);

// Brings the shadows and the three binding lists in line with the current state and settings,
// then refreshes the tray and emits "secure-input-changed".
void reconcile_secure_input_fallback(SecureInputContext& ctx);

// Binding capture while another program holds the keyboard: refused with "secure-input-active"
// (the capture would see no keys). The first refusal of a grab marks the recorder blocked, which
// the tray and the front end hear of at once; the monitor clears it when the grab ends.
Status check_binding_capture(SecureInputContext& ctx);

SecureInputStatus build_secure_input_status(SecureInputContext& ctx);
void emit_secure_input_changed(SecureInputContext& ctx);

// A dictation started (true) or ended; while the grab is sustained the fallback is reconciled
// again (the cancel binding exists only while recording) through `spawn`, which runs the task on
// the asynchronous runtime.
void set_recording_active(const std::shared_ptr<SecureInputContext>& ctx, bool active,
                          const std::function<void(std::function<void()>)>& spawn);

// The monitor thread: one poll a second until the monitor is destroyed.
class SecureInputMonitor {
 public:
  // Starts the thread unless a monitor was already started for this state (then null).
  static std::unique_ptr<SecureInputMonitor> start(std::shared_ptr<SecureInputContext> ctx);
  ~SecureInputMonitor();  // stops the thread and waits for it
  SecureInputMonitor(const SecureInputMonitor&) = delete;
  SecureInputMonitor& operator=(const SecureInputMonitor&) = delete;

 private:
  explicit SecureInputMonitor(std::shared_ptr<SecureInputContext> ctx);
  std::shared_ptr<SecureInputContext> ctx_;
  StopSignal stop_;
  std::thread thread_;
};

}  // namespace velto::secure_input
