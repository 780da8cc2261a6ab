/*
 * Runs the keyboard hook on one thread that owns the HotkeyManager and the maps between hotkey ids
 * and bindings; other threads reach it only through a command channel. A register or unregister
 * request brings its own reply channel and blocks its caller until the thread answers, while
 * rechecks and event wake-ups get no reply. Hotkey events are drained before each wait for a
 * command and passed to handle_shortcut_event on that same thread. A state must have been started
 * and handed to the app before the free register and unregister functions work.
 */
#include "shortcut/nodra_keys.h"

#include <algorithm>
#include <map>

#include "logging/log.h"
#include "nodra_keys/keys_label.h"
#include "shortcut/bindings.h"
#include "shortcut/handler.h"

namespace velto::shortcut {
namespace {

using nodra_keys::HotkeyId;
using nodra_keys::HotkeyManager;
using nodra_keys::HotkeyState;

// The manager thread's body. `started` learns whether the HotkeyManager could be created.
void manager_thread(ShortcutApp& app, Channel<NodraKeysCommand>::Receiver commands,
                    Channel<NodraKeysCommand>::Sender self, std::promise<Status> started) {
  log::info(kNodraKeysTarget, "nodra-keys manager thread started");
  // The callback only posts a wake-up; the event itself stays in the manager's queue until
  // try_recv takes it. So no binding is handled on the thread that runs the callback.
  auto created = HotkeyManager::create(app.open_tap(), [self] { self.send(NodraKeysEventsPending{}); });
  if (!created.ok()) {
    log::error(kNodraKeysTarget, "Failed to create HotkeyManager: {}", created.error().message());
    // start() is blocked on this promise, so it has to be fulfilled on the failure path as well as
    // on success.
    started.set_value(make_error("Failed to create HotkeyManager: " + created.error().message()));
    return;
  }
  started.set_value({});
  std::unique_ptr<HotkeyManager> manager = std::move(created.value());
  // Owned by this thread alone.
  std::map<std::string, HotkeyId> binding_to_id;
  // Events carry only an id, so this map leads back to the binding and to the hotkey text as it
  // was registered, which is what the handler receives.
  std::map<HotkeyId, std::pair<std::string, std::string>> id_to_binding;
  // Keeps the parsed form because held_elsewhere is asked about a Hotkey, not about an id or a
  // text.
  std::map<std::string, nodra_keys::Hotkey> binding_to_hotkey;
  // After every change of the grabs: which bindings another program holds.
  auto note_held = [&] {
    // The fresh list is compared with the one stored in the app so that only changes are logged:
    // with {a} before and {a, b} now, b alone gets a warning.
    std::vector<std::string> held;
    for (const auto& [binding, hotkey] : binding_to_hotkey)
      if (manager->held_elsewhere(hotkey)) held.push_back(binding);
    const auto before = app.held_bindings();
    for (const auto& id : held)
      if (std::find(before.begin(), before.end(), id) == before.end())
        log::warn(kNodraKeysTarget, "Shortcut '{}' is held by another program; it may not start a dictation", id);
    // The count check keeps quiet about a binding that has just been unregistered: it left the
    // list because it is gone, not because another program released it.
    for (const auto& id : before)
      if (std::find(held.begin(), held.end(), id) == held.end() && binding_to_hotkey.count(id))
        log::info(kNodraKeysTarget, "Shortcut '{}' is no longer held by another program", id);
    app.set_held_bindings(std::move(held));
  };
  auto recheck = [&] {
    if (binding_to_hotkey.empty()) return;
    manager->recheck_grabs();
    note_held();
  };

  // Each round empties the event queue and then blocks for one message. An event queued after the
  // drain posts its own wake-up, so recv returns and the next round picks it up. Draining first
  // also means that a press already queued is still delivered under its binding before a later
  // unregistration removes it.
  for (;;) {
    // Pending hotkey events are handled before any command.
    bool held_pressed = false;
    while (auto event = manager->try_recv()) {
      auto it = id_to_binding.find(event->id);
      if (it == id_to_binding.end()) continue;  // raced an unregistration
      const bool pressed = event->state == HotkeyState::Pressed;
      log::debug(kNodraKeysTarget, "nodra-keys event: binding={}, hotkey={}, state={}", it->second.first,
                 nodra_keys::shortcut_keys_label(it->second.second), pressed ? "Pressed" : "Released");
      if (pressed) {
        // The held list is read before the handler runs, and the recheck waits until the queue is
        // empty, so several such presses in one drain cost a single recheck.
        const auto held = app.held_bindings();
        held_pressed = held_pressed || std::find(held.begin(), held.end(), it->second.first) != held.end();
      }
      // Runs on the manager thread, so commands wait until it returns. Nothing called from here
      // may register or unregister through NodraKeysState, since it would wait for a reply that
      // only this thread can give.
      handle_shortcut_event(app, it->second.first, it->second.second, pressed);
    }
    // A binding pressed while it counts as another program's: that program may be gone.
    if (held_pressed) recheck();
    auto message = commands.recv();
    if (!message) {
      log::info(kNodraKeysTarget, "Command channel disconnected, shutting down");
      break;
    }
    // The wake-up carries no data; going round the loop again is what reads the events.
    if (std::holds_alternative<NodraKeysEventsPending>(*message)) continue;
    if (std::holds_alternative<NodraKeysRecheck>(*message)) {
      recheck();
      continue;
    }
    if (std::holds_alternative<NodraKeysShutdown>(*message)) {
      log::info(kNodraKeysTarget, "nodra-keys manager thread shutting down");
      break;
    }
    if (auto* reg = std::get_if<NodraKeysRegister>(&*message)) {
      // Both failures below answer the caller and leave the three maps as they were; an entry is
      // made only for a hotkey the manager accepted.
      auto parsed = nodra_keys::parse_hotkey(reg->hotkey_string);
      if (!parsed.ok()) {
        reg->response.send(
            make_error("Failed to parse hotkey '" + reg->hotkey_string + "': " + parsed.error->message()));
        continue;
      }
      auto id = manager->register_hotkey(*parsed.hotkey);
      if (!id.ok()) {
        reg->response.send(make_error("Failed to register hotkey: " + id.error().message()));
        continue;
      }
      binding_to_id[reg->binding_id] = id.value();
      id_to_binding[id.value()] = {reg->binding_id, reg->hotkey_string};
      binding_to_hotkey.insert_or_assign(reg->binding_id, *parsed.hotkey);
      // Done before the reply, so a caller that looks at the held bindings once its registration
      // returns finds this one already taken into account.
      note_held();
      log::debug(kNodraKeysTarget, "Registered nodra-keys shortcut: {} -> {}", reg->binding_id,
                 nodra_keys::debug_string(*parsed.hotkey));
      reg->response.send(Status{});
      continue;
    }
    // The other four alternatives have been dealt with above, so std::get cannot throw here. A new
    // command type needs its own branch before this line.
    auto& unreg = std::get<NodraKeysUnregister>(*message);
    auto it = binding_to_id.find(unreg.binding_id);
    // An unknown binding counts as already unregistered and is answered with success, so callers
    // may unregister without checking first.
    if (it == binding_to_id.end()) {
      unreg.response.send(Status{});
      continue;
    }
    const HotkeyId id = it->second;
    binding_to_id.erase(it);
    if (auto error = manager->unregister(id)) {
      unreg.response.send(make_error("Failed to unregister hotkey: " + error->message()));
      continue;
    }
    id_to_binding.erase(id);
    binding_to_hotkey.erase(unreg.binding_id);
    note_held();
    log::debug(kNodraKeysTarget, "Unregistered nodra-keys shortcut: {}", unreg.binding_id);
    unreg.response.send(Status{});
  }
  log::info(kNodraKeysTarget, "nodra-keys manager thread stopped");
}

// Walks the active bindings and registers each with `state`.
void register_active_bindings(ShortcutApp& app, NodraKeysState& state) {
  // A binding that fails is logged and the walk goes on, so one refused hotkey does not cost the
  // user the others. The caller is not told.
  for (const auto& binding : active_bindings(app.settings(), app.defaults()))
    if (Status s = state.register_hotkey(binding.id, binding.current_binding); !s.ok())
      log::error(kNodraKeysTarget, "Failed to register nodra-keys shortcut {} during init: {}", binding.id, s.error());
}

}  // namespace

Result<std::shared_ptr<NodraKeysState>> NodraKeysState::start(ShortcutApp& app) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<NodraKeysState> state(new NodraKeysState());
  auto [sender, receiver] = Channel<NodraKeysCommand>::make();
  std::promise<Status> started;
  auto result = started.get_future();
  // Copied before the original moves into the state: the thread needs a sender of its own for the
  // wake-ups.
  Channel<NodraKeysCommand>::Sender self = sender;
  state->command_sender_ = std::move(sender);
  // The app is captured by reference and must outlive the thread. The lambda is mutable because it
  // moves the receiver and the promise on; a promise cannot be copied.
  state->manager_thread_ = std::thread(
      [&app, rx = std::move(receiver), self = std::move(self), p = std::move(started)]() mutable {
        manager_thread(app, std::move(rx), std::move(self), std::move(p));
      });
  // Wait for the manager's own outcome, so a hook that cannot start is known here and the caller
  // can fall back, instead of every later request failing.
  if (Status s = result.get(); !s.ok()) return make_error(s.error());
  return state;
}

NodraKeysState::~NodraKeysState() {
  // Capture is told to end before its thread is joined: the flags go down, then the listener
  // stops. The listener's lock is released before the join, so a capture thread waiting for that
  // lock can still finish.
  recording_active = false;
  recording_loop_running->store(false);
  {
    std::lock_guard lock(recording_listener_mu);
    if (recording_listener) recording_listener->stop();
    recording_listener.reset();
  }
  {
    std::lock_guard lock(capture_thread_mu);
    if (capture_thread.joinable()) capture_thread.join();
  }
  {
    // The message is needed to end the loop: the manager thread keeps a sender of its own, so
    // dropping this one does not leave the channel without senders.
    std::lock_guard lock(command_mu_);
    (void)command_sender_.send(NodraKeysShutdown{});
    command_sender_.reset();
  }
  if (manager_thread_.joinable()) manager_thread_.join();
}

Status NodraKeysState::request(NodraKeysCommand command, Channel<Status>::Receiver reply, const char* send_error,
                               const char* receive_error) {
  {
    // The lock covers the send alone. Holding it while waiting for the reply would block every
    // other requester, and rechecks too, for as long as the manager thread is busy.
    std::lock_guard lock(command_mu_);
    if (!command_sender_.send(std::move(command))) return make_error(send_error);
  }
  auto answer = reply.recv();
  if (!answer) return make_error(receive_error);
  return *answer;
}

Status NodraKeysState::register_hotkey(const std::string& binding_id, const std::string& hotkey_string) {
  auto [tx, rx] = Channel<Status>::make();
  return request(NodraKeysRegister{binding_id, hotkey_string, std::move(tx)}, std::move(rx),
                 "Failed to send register command", "Failed to receive register response");
}

Status NodraKeysState::unregister_hotkey(const std::string& binding_id) {
  auto [tx, rx] = Channel<Status>::make();
  return request(NodraKeysUnregister{binding_id, std::move(tx)}, std::move(rx), "Failed to send unregister command",
                 "Failed to receive unregister response");
}

void NodraKeysState::recheck_held_bindings() {
  // Nobody waits for the outcome, so a failed send is ignored.
  std::lock_guard lock(command_mu_);
  (void)command_sender_.send(NodraKeysRecheck{});
}

void recheck_held_bindings(ShortcutApp& app) {
  if (auto state = app.nodra_keys_state()) state->recheck_held_bindings();
}

Status start_nodra_keys_backend(ShortcutApp& app) {
  if (app.nodra_keys_state()) return {};
  auto state = NodraKeysState::start(app);
  if (!state.ok()) return make_error(state.error());
  (void)app.manage_nodra_keys_state(std::move(state.value()));
  return {};
}

// Bindings are registered on the new state directly, before the app manages it, because
// register_nodra_keys_shortcut would still answer "not initialized". Success means that the hook
// runs, not that each binding was accepted.
Status init_nodra_keys_shortcuts(ShortcutApp& app) {
  // A second hook would only lose to the managed one, after its grabs clashed with the first's.
  if (app.nodra_keys_state()) {
    log::debug(kNodraKeysTarget, "nodra-keys shortcuts are already running");
    return {};
  }
  auto state = NodraKeysState::start(app);
  if (!state.ok()) return make_error(state.error());
  register_active_bindings(app, *state.value());
  // A start racing this one may have won; the new state then shuts its thread down on the way out.
  (void)app.manage_nodra_keys_state(std::move(state.value()));
  log::info(kNodraKeysTarget, "nodra-keys shortcuts initialized");
  return {};
}

Status register_nodra_keys_shortcut(ShortcutApp& app, const settings::ShortcutBinding& binding) {
  auto state = app.nodra_keys_state();
  if (!state) return make_error("NodraKeysState not initialized");
  return state->register_hotkey(binding.id, binding.current_binding);
}

// Only the id is used, so this works even if the binding's text has changed since it was
// registered.
Status unregister_nodra_keys_shortcut(ShortcutApp& app, const settings::ShortcutBinding& binding) {
  auto state = app.nodra_keys_state();
  if (!state) return make_error("NodraKeysState not initialized");
  return state->unregister_hotkey(binding.id);
}

}  // namespace velto::shortcut
