#include "shortcut/shortcuts.h"

#include "logging/log.h"
#include "settings/codec.h"
#include "shortcut/bindings.h"
#include "shortcut/nodra_keys.h"
#include "shortcut/shell_shortcut.h"

namespace velto::shortcut {
namespace {

using settings::AppSettings;
using settings::KeyboardImplementation;
using settings::ShortcutBinding;

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

std::string debug_name(KeyboardImplementation impl) { return std::string(settings::debug_name(impl)); }

// Saves one binding record into the freshest settings.
void store_binding(ShortcutApp& app, const ShortcutBinding& binding) {
  (void)app.update_settings([&](AppSettings& s) {
    s.bindings[binding.id] = binding;
    return Status{};
  });
}

}  // namespace

nlohmann::ordered_json to_json(const BindingResponse& r) {
  nlohmann::ordered_json out;
  out["success"] = r.success;
  out["binding"] = r.binding ? nlohmann::ordered_json::parse(settings::serialize_binding(*r.binding)) : nullptr;
  out["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_json(const ImplementationChangeResult& r) {
  nlohmann::ordered_json out;
  out["success"] = r.success;
  out["reset_bindings"] = r.reset_bindings;
  return out;
}

// ---- start-up ----

void init_shortcuts(ShortcutApp& app) {
  const AppSettings s = app.settings();
  if (s.keyboard_implementation != KeyboardImplementation::NodraKeys) {
    init_shell_shortcuts(app);
    return;
  }
  Status hook = init_nodra_keys_shortcuts(app);
  if (hook.ok()) return;
  log::error(kLogTarget, "Failed to initialize nodra-keys shortcuts: {}", hook.error());
  // Without a display neither implementation works; switching would only change the user's
  // choice for the next start, when the display is back.
  if (!app.shell().available()) {
    log::error(kLogTarget, "No global shortcuts in this run: {}", app.shell().unavailable_reason());
    return;
  }
  log::warn(kLogTarget, "Falling back to the shell's global shortcuts; this choice is saved");
  (void)app.update_settings([](AppSettings& x) {
    x.keyboard_implementation = KeyboardImplementation::Shell;
    return Status{};
  });
  init_shell_shortcuts(app);
}

void init_shell_shortcuts(ShortcutApp& app) {
  for (const auto& binding : active_bindings(app.settings(), app.defaults()))
    if (Status s = register_shell_shortcut(app, binding); !s.ok())
      log::error(kShellTarget, "Failed to register shortcut {} during init: {}", binding.id, s.error());
}

void initialize_shortcuts(ShortcutApp& app) {
  if (app.shortcuts_initialized.load()) {
    log::debug(kLogTarget, "Shortcuts already initialized");
    return;
  }
  init_shortcuts(app);
  app.shortcuts_initialized = true;
  app.reconcile_secure_input_fallback();
  log::info(kLogTarget, "Shortcuts initialized successfully");
}

// ---- per implementation ----

Status register_binding_with(ShortcutApp& app, const ShortcutBinding& binding, KeyboardImplementation impl) {
  return impl == KeyboardImplementation::NodraKeys ? register_nodra_keys_shortcut(app, binding)
                                                   : register_shell_shortcut(app, binding);
}

Status unregister_binding_with(ShortcutApp& app, const ShortcutBinding& binding, KeyboardImplementation impl) {
  return impl == KeyboardImplementation::NodraKeys ? unregister_nodra_keys_shortcut(app, binding)
                                                   : unregister_shell_shortcut(app, binding);
}

Status register_binding(ShortcutApp& app, const ShortcutBinding& binding) {
  return register_binding_with(app, binding, app.settings().keyboard_implementation);
}

Status unregister_binding(ShortcutApp& app, const ShortcutBinding& binding) {
  return unregister_binding_with(app, binding, app.settings().keyboard_implementation);
}

// ---- suspend and resume ----

std::map<std::string, ShortcutBinding> load_bindings(ShortcutApp& app) { return app.settings().bindings; }

void suspend_all_shortcuts(ShortcutApp& app) {
  for (const auto& [id, binding] : load_bindings(app)) {
    if (id == kCancelBinding) continue;
    if (Status s = unregister_binding(app, binding); !s.ok())
      log::debug(kLogTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, s.error());
  }
}

void resume_all_shortcuts(ShortcutApp& app) {
  const AppSettings s = app.settings();
  for (const auto& [id, binding] : s.bindings) {
    if (id == kCancelBinding) continue;
    if (id == kPostProcessBinding && !s.post_process_enabled) continue;
    if (Status r = register_binding(app, binding); !r.ok())
      log::debug(kLogTarget, "resume_all_shortcuts: could not register '{}': {}", id, r.error());
  }
}

// ---- one binding ----

Status validate_shortcut(const std::string& text, KeyboardImplementation impl) {
  if (impl == KeyboardImplementation::Shell) return validate_shell_shortcut(text);
  if (blank(text)) return make_error("Shortcut cannot be empty");
  auto parsed = nodra_keys::parse_hotkey(text);
  if (!parsed.ok()) return make_error("Invalid shortcut for NodraKeys: " + parsed.error->message());
  return {};
}

void restore_previous_binding(ShortcutApp& app, const ShortcutBinding& previous) {
  if (Status s = register_binding(app, previous); !s.ok())
    log::error(kLogTarget, "Failed to restore previous binding '{}' ({}): {}", previous.id, previous.current_binding,
               s.error());
}

Result<BindingResponse> apply_binding_change(ShortcutApp& app, const std::string& id, const std::string& text) {
  if (blank(text)) return make_error("Binding cannot be empty");
  const AppSettings s = app.settings();
  ShortcutBinding current;
  if (auto it = s.bindings.find(id); it != s.bindings.end()) {
    current = it->second;
  } else {
    const AppSettings defaults = app.defaults();
    auto d = defaults.bindings.find(id);
    if (d == defaults.bindings.end()) {
      std::string message = "Binding with id '" + id + "' not found in defaults";
      log::warn(kLogTarget, "change_binding error: {}", message);
      return BindingResponse{false, std::nullopt, message};
    }
    log::warn(kLogTarget, "Binding '{}' not found in settings, creating from defaults", id);
    current = d->second;
  }
  ShortcutBinding updated = current;
  updated.current_binding = text;

  // "cancel" is registered by the dictation itself, and the post-processing binding only while
  // post-processing is on; both are checked before they are stored, never stored unchecked.
  const bool register_now = id != kCancelBinding && (id != kPostProcessBinding || s.post_process_enabled);
  if (!register_now) {
    if (Status valid = validate_shortcut(text, s.keyboard_implementation); !valid.ok()) {
      log::warn(kLogTarget, "change_binding validation error: {}", valid.error());
      return make_error(valid.error());
    }
    store_binding(app, updated);
    app.reconcile_secure_input_fallback();
    return BindingResponse{true, updated, std::nullopt};
  }

  if (Status s2 = unregister_binding(app, current); !s2.ok())
    log::error(kLogTarget, "change_binding error: {}", "Failed to unregister shortcut: " + s2.error());
  if (Status valid = validate_shortcut(text, s.keyboard_implementation); !valid.ok()) {
    log::warn(kLogTarget, "change_binding validation error: {}", valid.error());
    restore_previous_binding(app, current);
    return make_error(valid.error());
  }
  if (Status registered = register_binding(app, updated); !registered.ok()) {
    std::string message = "Failed to register shortcut: " + registered.error();
    log::error(kLogTarget, "change_binding error: {}", message);
    restore_previous_binding(app, current);
    return BindingResponse{false, std::nullopt, message};
  }
  store_binding(app, updated);
  app.reconcile_secure_input_fallback();
  return BindingResponse{true, updated, std::nullopt};
}

Result<BindingResponse> change_binding(ShortcutApp& app, const std::string& id, const std::string& binding) {
  return apply_binding_change(app, id, binding);
}

Result<BindingResponse> reset_binding(ShortcutApp& app, const std::string& id) {
  const AppSettings s = app.settings();
  auto it = s.bindings.find(id);
  if (it == s.bindings.end()) return make_error("Binding with id '" + id + "' not found");
  return apply_binding_change(app, id, it->second.default_binding);
}

void apply_post_process_binding(ShortcutApp& app, bool enabled) {
  const AppSettings s = app.settings();
  auto it = s.bindings.find(kPostProcessBinding);
  if (it == s.bindings.end()) return;
  Status done = enabled ? register_binding(app, it->second) : unregister_binding(app, it->second);
  if (!done.ok())
    log::error(kLogTarget, "Failed to {} shortcut '{}': {}", enabled ? "register" : "unregister", kPostProcessBinding,
               done.error());
}

// ---- the cancel binding ----

void dictation_active_changed(ShortcutApp& app, bool active) {
  app.cancel_wanted = active;
  spawn_shortcut_task(app);
}

void spawn_shortcut_task(ShortcutApp& app) {
  app.spawn([&app] { set_cancel_shortcut_registered(app); });
}

void set_cancel_shortcut_registered(ShortcutApp& app) {
  std::lock_guard lock(app.cancel_mu);
  const bool wanted = app.cancel_wanted.load();
  const AppSettings s = app.settings();
  auto stored = s.bindings.find(kCancelBinding);
  std::vector<ShortcutBinding> bindings;
  if (wanted && stored != s.bindings.end())
    bindings = cancel_bindings(stored->second, active_bindings(s, app.defaults()));
  auto& registered = app.cancel_registered;
  // Registered where and as wanted already: nothing to do. A registration with an older text, or
  // in the implementation that was active before a switch, is moved.
  if (wanted && registered && !bindings.empty() && registered->bindings == bindings &&
      registered->implementation == s.keyboard_implementation)
    return;
  if (!wanted && !registered) return;
  if (registered) {
    for (auto it = registered->bindings.begin(); it != registered->bindings.end();) {
      if (Status st = unregister_binding_with(app, *it, registered->implementation); !st.ok()) {
        log::error(kLogTarget, "Failed to unregister cancel shortcut: {}", st.error());
        return;
      }
      it = registered->bindings.erase(it);
    }
    registered.reset();
  }
  if (bindings.empty()) return;
  ShortcutApp::CancelRegistration done{{}, s.keyboard_implementation};
  for (const ShortcutBinding& b : bindings) {
    if (Status st = register_binding_with(app, b, s.keyboard_implementation); !st.ok()) {
      // The cancel key itself must be there; with the shortcut's modifiers it is a help, and a
      // combination another program holds is left out.
      if (b.id == kCancelBinding) {
        log::error(kLogTarget, "Failed to register cancel shortcut: {}", st.error());
        break;
      }
      log::warn(kLogTarget, "Failed to register cancel shortcut '{}': {}", b.current_binding, st.error());
      continue;
    }
    done.bindings.push_back(b);
  }
  if (!done.bindings.empty()) registered = std::move(done);
}

// ---- implementation ----

std::string get_keyboard_implementation(ShortcutApp& app) {
  return std::string(settings::to_text(app.settings().keyboard_implementation));
}

Result<ImplementationChangeResult> switch_keyboard_implementation(ShortcutApp& app, const std::string& requested) {
  const AppSettings before = app.settings();
  const KeyboardImplementation current = before.keyboard_implementation;
  KeyboardImplementation selected = KeyboardImplementation::Shell;
  if (requested == "nodra_keys") {
    selected = KeyboardImplementation::NodraKeys;
  } else if (requested != "shell") {
    log::warn(kLogTarget, "Invalid keyboard implementation '{}', defaulting to shell", requested);
  }
  if (selected == current) return ImplementationChangeResult{};
  log::info(kLogTarget, "Switching keyboard implementation from {} to {}", debug_name(current), debug_name(selected));

  for (const auto& [id, binding] : before.bindings) {
    if (id == kCancelBinding) continue;
    if (Status s = unregister_binding_with(app, binding, current); !s.ok())
      log::warn(kLogTarget, "Failed to unregister shortcut '{}' during switch: {}", id, s.error());
  }
  (void)app.update_settings([&](AppSettings& s) {
    s.keyboard_implementation = selected;
    return Status{};
  });

  if (selected == KeyboardImplementation::Shell) {
    app.reconcile_secure_input_fallback();
  } else if (Status started = start_nodra_keys_backend(app); !started.ok()) {
    log::error(kLogTarget, "Failed to initialize NodraKeys: {}", started.error());
    (void)app.update_settings([](AppSettings& s) {
      s.keyboard_implementation = KeyboardImplementation::Shell;
      return Status{};
    });
    app.reconcile_secure_input_fallback();
    init_shell_shortcuts(app);
    set_cancel_shortcut_registered(app);
    return make_error("Failed to initialize NodraKeys: " + started.error() + ". Reverted to " +
                      debug_name(KeyboardImplementation::Shell) + ".");
  }

  // Every binding is checked for the new implementation and registered with it, whether or not
  // the hook had to be started just now.
  const AppSettings defaults = app.defaults();
  const AppSettings s = app.settings();
  ImplementationChangeResult result;
  std::vector<ShortcutBinding> resets;
  for (ShortcutBinding binding : active_bindings(s, defaults)) {
    if (Status valid = validate_shortcut(binding.current_binding, selected); !valid.ok()) {
      log::info(kLogTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", binding.id,
                binding.current_binding, debug_name(selected), valid.error());
      binding.current_binding = defaults.bindings.at(binding.id).current_binding;
      resets.push_back(binding);
      result.reset_bindings.push_back(binding.id);
    }
    if (Status r = register_binding_with(app, binding, selected); !r.ok())
      log::error(kLogTarget, "Failed to register shortcut '{}' for {}: {}", binding.id, debug_name(selected), r.error());
  }
  if (!resets.empty())
    (void)app.update_settings([&](AppSettings& x) {
      for (const auto& b : resets) x.bindings[b.id] = b;
      return Status{};
    });
  // A dictation recording now keeps its cancel binding, in the new implementation.
  set_cancel_shortcut_registered(app);
  app.reconcile_secure_input_fallback();
  app.events().emit("settings-changed", {{"setting", "keyboard_implementation"},
                                          {"value", requested},
                                          {"reset_bindings", result.reset_bindings}});
  log::info(kLogTarget, "Keyboard implementation switched to {}", debug_name(selected));
  return result;
}

// ---- binding capture ----

nlohmann::json nodra_keys_event_payload(const nodra_keys::KeyEvent& e) {
  using M = nodra_keys::Modifiers;
  nlohmann::json modifiers = nlohmann::json::array();
  if (e.modifiers.contains(M::CTRL)) modifiers.push_back("ctrl");
  if (e.modifiers.contains(M::OPT)) modifiers.push_back("option");
  if (e.modifiers.contains(M::SHIFT)) modifiers.push_back("shift");
  if (e.modifiers.contains(M::CMD)) modifiers.push_back("command");
  if (e.modifiers.contains(M::FN)) modifiers.push_back("fn");
  nlohmann::json key = nullptr;
  // The storable text's lower-casing, so the front end sees the names bindings use.
  if (e.key) key = nodra_keys::to_binding_string(nodra_keys::Hotkey{M(), e.key});
  std::string hotkey;
  if (e.key || !e.modifiers.empty()) hotkey = nodra_keys::to_binding_string(nodra_keys::Hotkey{e.modifiers, e.key});
  return {{"modifiers", modifiers}, {"key", key}, {"is_key_down", e.is_key_down}, {"hotkey_string", hotkey}};
}

namespace {

void capture_loop(ShortcutApp& app, std::shared_ptr<std::atomic<bool>> running) {
  while (running->load()) {
    auto state = app.nodra_keys_state();
    if (!state) break;
    std::shared_ptr<nodra_keys::KeyboardListener> listener;
    {
      std::lock_guard lock(state->recording_listener_mu);
      listener = state->recording_listener;
    }
    state.reset();
    if (!listener) break;
    // Waits for the next key; stop ends the wait by stopping the listener.
    auto event = listener->recv();
    if (!event) break;
    app.events().emit("nodra-keys-event", nodra_keys_event_payload(*event));
  }
  log::debug(kNodraKeysTarget, "Recording loop ended");
}

}  // namespace

Status start_nodra_keys_recording(ShortcutApp& app, const std::string& binding_id) {
  if (app.settings().keyboard_implementation != KeyboardImplementation::NodraKeys)
    return make_error("nodra-keys is not the active keyboard implementation");
  if (Status allowed = app.check_binding_capture(); !allowed.ok()) return allowed;
  auto state = app.nodra_keys_state();
  if (!state) return make_error("NodraKeysState not initialized");
  // Claimed before anything is suspended, so a second start changes nothing of the first.
  if (state->recording_active.exchange(true)) return make_error("Already recording");
  suspend_all_shortcuts(app);
  auto listener = nodra_keys::KeyboardListener::create(app.open_tap());
  if (!listener.ok()) {
    state->recording_active = false;
    resume_all_shortcuts(app);
    return make_error("Failed to create keyboard listener: " + listener.error().message());
  }
  {
    std::lock_guard lock(state->recording_listener_mu);
    state->recording_listener = std::move(listener.value());
  }
  {
    std::lock_guard lock(state->recording_binding_mu);
    state->recording_binding_id = binding_id;
  }
  state->recording_loop_running->store(true);
  {
    std::lock_guard lock(state->capture_thread_mu);
    if (state->capture_thread.joinable()) state->capture_thread.join();
    state->capture_thread =
        std::thread([&app, running = state->recording_loop_running] { capture_loop(app, running); });
  }
  log::debug(kNodraKeysTarget, "Started nodra-keys recording mode");
  return {};
}

Status stop_nodra_keys_recording(ShortcutApp& app) {
  if (app.settings().keyboard_implementation != KeyboardImplementation::NodraKeys)
    return make_error("nodra-keys is not the active keyboard implementation");
  auto state = app.nodra_keys_state();
  if (!state) return make_error("NodraKeysState not initialized");
  state->recording_active = false;
  state->recording_loop_running->store(false);
  {
    std::lock_guard lock(state->recording_listener_mu);
    if (state->recording_listener) state->recording_listener->stop();
    state->recording_listener.reset();
  }
  {
    std::lock_guard lock(state->recording_binding_mu);
    state->recording_binding_id.reset();
  }
  {
    std::lock_guard lock(state->capture_thread_mu);
    if (state->capture_thread.joinable()) state->capture_thread.join();
  }
  log::debug(kNodraKeysTarget, "Stopped nodra-keys recording mode");
  resume_all_shortcuts(app);
  return {};
}

}  // namespace velto::shortcut
