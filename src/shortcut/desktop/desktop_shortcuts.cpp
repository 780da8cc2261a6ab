/*
 * Wires the global shortcuts to the desktop: settings store, dictation, X11 key tap and key
 * grabber. Shortcut input reaches dictation through a target object, and dictation reports
 * activity back through a hook that moves the cancel binding. Building and starting are separate
 * steps, so a caller can supply its own callbacks before anything is initialised. Pages get a
 * restricted view that can query shortcuts but not register them.
 */
#include "shortcut/desktop/desktop_shortcuts.h"

#include <asio/post.hpp>

#include "actions/action_table.h"
#include "logging/log.h"
#include "platform/keyboard/key_grabber.h"
#include "settings/defaults.h"
#include "settings/settings_store.h"
#include "shortcut/handler.h"
#include "shortcut/shell_shortcut.h"
#include "shortcut/shortcuts.h"

namespace velto::shortcut {
namespace {

// Adapts the dictation application to what the shortcut code calls. It shares ownership of that
// application, so dictation outlives the shortcuts that drive it.
class DictationTarget final : public ShortcutTarget {
 public:
  explicit DictationTarget(std::shared_ptr<actions::DictationApp> app) : app_(std::move(app)) {}

  // False means there is no coordinator to take the input; true means only that the input was
  // handed over.
  bool post_input(const std::string& binding_id, const std::string& hotkey_string, bool is_pressed,
                  settings::ShortcutActivation activation, std::chrono::milliseconds hold_threshold) override {
    if (!app_->coordinator) return false;
    app_->coordinator->post_input(binding_id, hotkey_string, is_pressed, activation, hold_threshold, false);
    return true;
  }
  // No value means that audio is absent, which callers can tell apart from an idle recorder.
  std::optional<bool> recording() override {
    if (!app_->audio) return std::nullopt;
    return app_->audio->recording_active();
  }
  // Returns false for an id without an action, and then nothing runs.
  bool run_action(const std::string& binding_id, const std::string& hotkey_string, bool start) override {
    actions::BindingAction* action = actions::find_action(binding_id);
    if (!action) return false;
    if (start) {
      action->start(*app_, binding_id, hotkey_string);
    } else {
      action->stop(*app_, binding_id, hotkey_string);
    }
    return true;
  }

 private:
  std::shared_ptr<actions::DictationApp> app_;
};

// A dictation becoming active or inactive moves the cancel binding.
class ShortcutHooks final : public actions::DictationHooks {
 public:
  // Held weakly because the shortcut application owns the target, the target owns dictation, and
  // dictation owns this hook; a strong pointer would close the cycle and none of them would be
  // freed.
  explicit ShortcutHooks(std::weak_ptr<ShortcutApp> app) : app_(std::move(app)) {}
  void dictation_active_changed(bool active) override {
    // Once the shortcut application is gone, the notification is ignored.
    if (auto app = app_.lock()) shortcut::dictation_active_changed(*app, active);
  }

 private:
  std::weak_ptr<ShortcutApp> app_;
};

// Asks for the shortcut application at each query instead of storing it, so this object can be
// created before the application exists.
class PageShortcuts final : public shell::plugins::GlobalShortcuts {
 public:
  explicit PageShortcuts(std::function<std::shared_ptr<ShortcutApp>()> shortcuts) : shortcuts_(std::move(shortcuts)) {}
  Status register_shortcut(const std::string& shortcut) override {
    log::info(kShellTarget, "A page asked for the global shortcut {}; bindings are changed through commands", shortcut);
    return make_error("Pages cannot register global shortcuts; change a binding instead");
  }
  // Pages never own a registration here, so both unregister calls succeed and leave the user's
  // bindings in place.
  Status unregister_shortcut(const std::string&) override { return {}; }
  Status unregister_all() override { return {}; }
  bool is_registered(const std::string& shortcut) override {
    auto app = shortcuts_();
    if (!app) return false;
    // Text that does not parse counts as not registered rather than as an error.
    auto parsed = GlobalShortcutService::parse(shortcut);
    return parsed.ok() && app->shell().is_registered(*parsed);
  }

 private:
  std::function<std::shared_ptr<ShortcutApp>()> shortcuts_;
};

}  // namespace

// Builds the shortcut application and attaches its hook to dictation, but does not call
// initialize_shortcuts; the caller has to do that.
std::shared_ptr<ShortcutApp> make_desktop_shortcuts(const std::shared_ptr<actions::DictationApp>& dictation,
                                                    const std::string& display_name,
                                                    std::function<void()> reconcile_secure_input_fallback,
                                                    std::function<Status()> check_binding_capture,
                                                    std::function<void()> held_bindings_changed) {
  ShortcutAppDeps deps;
  // These lambdas go to the settings store on each call, so shortcut code sees current settings
  // and not a snapshot taken here.
  deps.get_settings = [] { return settings::get_settings(); };
  deps.default_settings = [] { return settings::default_settings(); };
  deps.update_settings = [](const std::function<Status(settings::AppSettings&)>& change) {
    return settings::try_update_settings(change);
  };
  deps.events = dictation->events;
  deps.target = std::make_shared<DictationTarget>(dictation);
  // Captures only the runtime, not dictation; tasks are queued on it and do not run inside the
  // call to spawn.
  deps.spawn = [runtime = dictation->runtime](std::function<void()> task) { asio::post(*runtime, std::move(task)); };
  deps.open_tap = platform::keyboard::x11_tap_opener(display_name);
  // The service supplies the listener and this callback opens the grabber with it. The display
  // name is captured by copy because the reference parameter may be gone when the callback runs.
  deps.shell = GlobalShortcutService::create([display_name](platform::keyboard::KeyGrabber::Listener listener) {
    return platform::keyboard::open_x11_key_grabber(display_name, std::move(listener));
  });
  deps.reconcile_secure_input_fallback = std::move(reconcile_secure_input_fallback);
  deps.check_binding_capture = std::move(check_binding_capture);
  deps.held_bindings_changed = std::move(held_bindings_changed);
  auto app = std::make_shared<ShortcutApp>(std::move(deps));
  // Has to follow the construction of app, since the hook needs a pointer to it. This replaces any
  // hooks dictation had before.
  dictation->hooks = std::make_shared<ShortcutHooks>(app);
  return app;
}

std::shared_ptr<ShortcutApp> start_desktop_shortcuts(const std::shared_ptr<actions::DictationApp>& dictation,
                                                     const std::string& display_name) {
  auto app = make_desktop_shortcuts(dictation, display_name);
  // Runs after the hook is attached, so a dictation that starts from the first shortcut can
  // already move the cancel binding.
  initialize_shortcuts(*app);
  return app;
}

std::shared_ptr<shell::plugins::GlobalShortcuts> page_global_shortcuts(
    std::function<std::shared_ptr<ShortcutApp>()> shortcuts) {
  return std::make_shared<PageShortcuts>(std::move(shortcuts));
}

}  // namespace velto::shortcut
