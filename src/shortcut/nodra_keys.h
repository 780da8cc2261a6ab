#pragma once
// The keyboard-hook implementation of global shortcuts as the application uses it: a long-lived
// manager thread owns the HotkeyManager, keeps which hotkey id belongs to which binding, hands
// every hotkey press and release to handle_shortcut_event, and serves registration requests from
// other threads one after another, each with its own reply. Its state also carries the fields of
// binding capture.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "nodra_keys/listener.h"
#include "settings/app_settings.h"
#include "shortcut/shortcut_app.h"
#include "utils/channel.h"
#include "utils/result.h"

namespace velto::shortcut {

struct NodraKeysRegister {
  std::string binding_id;
  std::string hotkey_string;
  Channel<Status>::Sender response;
};
struct NodraKeysUnregister {
  std::string binding_id;
  Channel<Status>::Sender response;
};
struct NodraKeysShutdown {};
// Another program may have let go of a binding it held (or taken one): ask for the grabs again.
struct NodraKeysRecheck {};
// The hotkey manager has queued events (sent by its state thread, so the manager thread waits
// for commands and events alike without polling).
struct NodraKeysEventsPending {};
using NodraKeysCommand =
    std::variant<NodraKeysRegister, NodraKeysUnregister, NodraKeysShutdown, NodraKeysEventsPending, NodraKeysRecheck>;

class NodraKeysState {
 public:
  // Starts the manager thread and waits until it has created its HotkeyManager; its failure
  // ("Failed to create HotkeyManager: <reason>") is returned and no thread is left running.
  static Result<std::shared_ptr<NodraKeysState>> start(ShortcutApp& app);
  // Stops a capture, sends Shutdown and waits for the manager thread.
  ~NodraKeysState();
  NodraKeysState(const NodraKeysState&) = delete;
  NodraKeysState& operator=(const NodraKeysState&) = delete;

  // One request to the manager thread and its reply; never from the manager thread itself.
  Status register_hotkey(const std::string& binding_id, const std::string& hotkey_string);
  Status unregister_hotkey(const std::string& binding_id);
  // Has the manager thread ask for the registered bindings' grabs again, and record which ones
  // another program holds (ShortcutApp::held_bindings); returns at once. Any thread.
  void recheck_held_bindings();

  // ---- binding capture ----
  std::mutex recording_listener_mu;
  std::shared_ptr<nodra_keys::KeyboardListener> recording_listener;  // guarded by recording_listener_mu
  std::mutex recording_binding_mu;
  std::optional<std::string> recording_binding_id;  // guarded by recording_binding_mu
  std::atomic<bool> recording_active{false};
  std::shared_ptr<std::atomic<bool>> recording_loop_running = std::make_shared<std::atomic<bool>>(false);
  std::mutex capture_thread_mu;
  std::thread capture_thread;  // guarded by capture_thread_mu; joined by stop and destruction

 private:
  NodraKeysState() = default;
  Status request(NodraKeysCommand command, Channel<Status>::Receiver reply, const char* send_error,
                 const char* receive_error);

  std::mutex command_mu_;
  Channel<NodraKeysCommand>::Sender command_sender_;  // guarded by command_mu_
  std::thread manager_thread_;
};

// Starts the hook and registers the active bindings with it; an error when its HotkeyManager
// cannot be created (no display, no XInput 2.2). A hook already running is left as it is.
Status init_nodra_keys_shortcuts(ShortcutApp& app);
// Starts the hook without registering anything (the implementation switch registers itself).
Status start_nodra_keys_backend(ShortcutApp& app);
// Asks the running hook to find again which bindings another program holds (nothing before the
// hook was started): on a timer, when the focus moves and when a held binding is pressed.
void recheck_held_bindings(ShortcutApp& app);
// "NodraKeysState not initialized" before the hook was started.
Status register_nodra_keys_shortcut(ShortcutApp& app, const settings::ShortcutBinding& binding);
Status unregister_nodra_keys_shortcut(ShortcutApp& app, const settings::ShortcutBinding& binding);

}  // namespace velto::shortcut
