/*
 * Turns an already opened shell into the running desktop application and routes the shell's events
 * to it. Constructing a DesktopRun builds its Parts, registers the page plugins on the bridge,
 * then wires core, windows, tray and hooks together and places the command services in the
 * context's managed state. From there, page messages enter through the bridge, and the back end's
 * events leave through the emitter installed in the shared context. The main sequence is
 * construct, hand events() to the shell's loop, call shut_down() after the loop returns, then
 * destroy. Many callbacks keep references into Parts, so the run has to outlive the loop.
 */
#include "lib/desktop_run.h"

#include <fmt/ranges.h>

#include <optional>

#include "autostart/autostart.h"
#include "commands/app/app_services.h"
#include "commands/async_runtime.h"
#include "lib/data_dirs.h"
#include "lib/desktop_core.h"
#include "lib/desktop_notetaker.h"
#include "lib/desktop_shell.h"
#include "lib/desktop_windows.h"
#include "lib/log_target.h"
#include "lib/portable.h"
#include "lib/startup_rules.h"
#include "lib/tray_menu_events.h"
#include "lib/update_fetch.h"
#include "logging/log.h"
#include "overlay/overlay.h"
#include "overlay/placement.h"
#include "platform/clipboard/clipboard_service.h"
#include "platform/opener/opener.h"
#include "platform/shell/autostart_entry.h"
#include "platform/shell/plugins/plugins.h"
#include "secure_input/keyboard_diagnostic.h"
#include "settings/settings_store.h"
#include "settings/updater_flag.h"
#include "shortcut/desktop/desktop_shortcuts.h"
#include "shortcut/nodra_keys.h"
#include "shortcut/shortcuts.h"
#include "tray/tray_sync.h"

namespace velto::desktop {
namespace {

// What the commands ask of windows, tray and login item goes to the shell.
class ShellServices final : public commands::LinuxAppServices {
 public:
  // The application and the tray are held by reference and must outlive this object; the autostart
  // entry and the context are shared.
  ShellServices(DesktopApp& app, std::shared_ptr<shell::AutostartEntry> autostart, tray::TrayController& tray,
                std::shared_ptr<commands::AppContext> context)
      : app_(app), autostart_(std::move(autostart)), tray_(tray), context_(std::move(context)) {}
  void show_main_window() override {
    // Window work is handed to run_on_main, so a command need not be on the shell's main thread to
    // ask for it. The closure keeps `this`, which must still exist when it runs.
    app_.shell->run_on_main([this] { desktop::show_main_window(app_); });
  }
  void apply_window_theme(settings::Theme theme) override {
    app_.shell->run_on_main([this, theme] {
      // Three themes map onto an optional flag: System gives nullopt (no forced choice), Dark
      // gives true and Light gives false. The explicit optional<bool> is needed because nullopt
      // and a plain bool have no common type in a conditional expression.
      const std::optional<bool> dark =
          theme == settings::Theme::System ? std::nullopt : std::optional<bool>(theme == settings::Theme::Dark);
      // The method returns nothing, so a failure can reach no caller and ends in the log.
      if (Status s = app_.shell->set_theme("main", dark); !s.ok())
        log::warn(kTarget, "Failed to apply window theme: {}", s.error());
    });
  }
  void set_tray_visible(bool visible) override {
    app_.shell->run_on_main([this, visible] { desktop::set_tray_visible(app_, visible); });
  }
  void update_overlay_position() override { overlay::update_overlay_position(app_.windows); }
  void set_overlay_enabled(bool enabled) override {
    // Two switches move together: the flag on the command side and the overlay's own level
    // setting. Changing one alone would leave the two sides disagreeing about whether the overlay
    // is on.
    commands::set_overlay_enabled_flag(enabled);
    overlay::set_overlay_levels_enabled(app_.windows, enabled);
  }
  void refresh_tray() override { tray_.refresh_tray(); }
  void apply_autostart_setting(bool enabled) override { autostart::apply_autostart_setting(*autostart_, enabled); }
  void cancel_current_operation() override { app_.core->cancel_current_operation(); }
  // The shortcut side exists once the core initialiser has registered the managers.
  Status init_nodra_keys_shortcuts() override {
    // Looked up again on each call instead of being cached, so a call made before registration
    // gets the error below and a later one succeeds.
    auto shortcuts = context_->state.try_get<shortcut::ShortcutApp>();
    if (!shortcuts) return make_error("the dictation is not set up yet");
    return shortcut::init_nodra_keys_shortcuts(*shortcuts);
  }
  // Unlike the Nodra keys above, this has no status to return, so a call before the shortcuts are
  // registered does nothing.
  void init_shell_shortcuts() override {
    if (auto shortcuts = context_->state.try_get<shortcut::ShortcutApp>()) shortcut::init_shell_shortcuts(*shortcuts);
  }
  // Does nothing until the secure input service is managed.
  void reconcile_secure_input_fallback() override {
    if (auto service = context_->state.try_get<secure_input::SecureInputService>())
      secure_input::reconcile_secure_input_fallback(*service->context);
  }

 private:
  DesktopApp& app_;
  std::shared_ptr<shell::AutostartEntry> autostart_;
  tray::TrayController& tray_;
  std::shared_ptr<commands::AppContext> context_;
};

// The desktop's hooks: the tray module and the keyboard-grab watch.
class AppHooks final : public DesktopHooks {
 public:
  // Keeps references into Parts, where the hooks are declared after the core and the tray and so
  // are destroyed before them.
  AppHooks(DesktopCore& core, tray::TrayController& tray) : core_(core), tray_(tray) {}
  void refresh_tray() override { tray_.refresh_tray(); }
  void tray_icon_created() override { tray_.icon_created(); }
  void secure_input_monitor() override { core_.start_secure_input_monitor(); }

 private:
  DesktopCore& core_;
  tray::TrayController& tray_;
};

// The back end's events go to the pages through the bridge. Each one that is not part of a
// stream (levels, progress, live text) is logged with the number of page listeners it reaches;
// payloads are not logged, since they can carry dictated text.
class LoggedEmitter final : public shell::EventEmitter {
 public:
  explicit LoggedEmitter(shell::PageBridge& bridge) : bridge_(bridge) {}
  void emit(const std::string& event, const nlohmann::json& payload) override {
    if (!startup::is_stream_event(event))
      log::debug(kTarget, "Event {} goes to {} page listeners", event, bridge_.page_listener_count(event));
    bridge_.emit(event, payload);
  }
  // Without these the base class's fallbacks would apply: the order of the keys lost, and an
  // event for one window (the widget's level meter, its hover) dropped.
  void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) override {
    if (!startup::is_stream_event(event))
      log::debug(kTarget, "Event {} goes to {} page listeners", event, bridge_.page_listener_count(event));
    bridge_.emit_ordered(event, payload);
  }
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    // An event for one window is logged with that window's label instead of a listener count.
    if (!startup::is_stream_event(event)) log::debug(kTarget, "Event {} goes to window {}", event, label);
    bridge_.emit_to(label, event, payload);
  }

 private:
  shell::PageBridge& bridge_;
};

}  // namespace

// Members are built in declaration order and destroyed in reverse, and the order matters: the
// bridge needs the shell, the emitter needs the bridge, and the hooks refer to the core and the
// tray. Several members and callbacks hold addresses inside this object, so it must stay in one
// place; DesktopRun keeps it behind a unique_ptr.
struct DesktopRun::Parts {
  // The options are moved in first because the initialisers after them read the stored copy. The
  // shell, context, dispatcher and app_context pointers must all be set, as they are used here
  // without a check.
  explicit Parts(DesktopRunOptions o)
      : options(std::move(o)),
        shell(*options.shell),
        bridge(
            shell,
            [capability = options.app_context->capability](const std::string& label, bool local,
                                                           const std::string& key) {
              return capability->check(label, local, key);
            },
            page_command_handler(options.dispatcher, options.context),
            [capability = options.app_context->capability](const std::string& label, const std::string& event) {
              return capability->check_event(label, event);
            }),
        emitter(std::make_shared<LoggedEmitter>(bridge)),
        data_dir(app_data_dir()),
        resources(app_resource_dir()),
        autostart(std::make_shared<shell::AutostartEntry>(
            shell::AutostartEntry::default_dir(), options.app_context->config.identifier,
            options.app_context->config.product_name, portable::current_executable().value_or("velto"))),
        clip(open_clipboard()),
        opener(std::make_shared<opener::ProcessOpener>()) {
    // The core's managers announce through the bridge from their first event on.
    options.context->emitter = emitter;
    core.emplace(actions::DesktopPaths{resources, data_dir}, options.context);
  }

  // A clipboard that cannot be opened becomes a null pointer instead of stopping the start-up. The
  // copy actions for pages and tray test for null and answer with an error.
  static std::shared_ptr<platform::clipboard::ClipboardService> open_clipboard() {
    auto clipboard = platform::clipboard::open_x11_clipboard("");
    return clipboard.ok() ? clipboard.value() : nullptr;
  }

  // Builds a table of plugins by name, then registers them in the order that startup::plugin_order
  // gives, as the map itself would sort them alphabetically. A new plugin needs an entry in both
  // places: a name missing from the table makes at() throw, and a table entry missing from the
  // order is not registered.
  void add_plugins() {
    const config::AppContextValue& app_context = *options.app_context;
    const auto capability = app_context.capability;
    // Kept in its own variable because two plugins share this one store: "store" itself and the
    // resources plugin added at the end.
    auto store = shell::plugins::make_store_plugin(data_dir);
    // Captured by the global-shortcut entry, which is given a lookup into the managed state
    // instead of a ShortcutApp fixed at this point.
    auto context = options.context;
    std::map<std::string, std::shared_ptr<shell::Plugin>> by_name = {
        {"dialog", shell::plugins::make_dialog_plugin(shell::plugins::make_gtk_dialogs(shell))},
        {"log", shell::plugins::make_named_plugin("log")},
        {"panels", shell::plugins::make_named_plugin("panels")},
        {"single-instance", shell::plugins::make_named_plugin("single-instance")},
        {"fs", shell::plugins::make_fs_plugin(
                   [capability, resources = resources, data_dir = data_dir](const std::filesystem::path& p) {
                     return capability->fs_allowed(p, resources, data_dir);
                   })},
        {"process", shell::plugins::make_process_plugin(shell,
                                                        [this] {
                                                          // The flag is set before the exit is requested, so
                                                          // it is already true when restart_requested() is
                                                          // read after the loop.
                                                          restart = true;
                                                          shell.exit(0);
                                                        })},
        {"updater",
         shell::plugins::make_updater_plugin(
             {app_context.config.version, app_context.config.updater.endpoints, app_context.config.updater.pubkey,
              "linux-x86_64", [](const std::string& url) { return fetch_update_file(url); },
              [](std::function<void()> work) { commands::shared_runtime().spawn(std::move(work)); }})},
        {"os", shell::plugins::make_os_plugin(options.facts)},
        {"clipboard-manager", shell::plugins::make_clipboard_plugin([clip = clip](const std::string& text) -> Status {
           // Tested when a page copies, so a run without a clipboard still offers the plugin and
           // the page gets an error.
           if (!clip) return make_error("the clipboard is not available");
           return clip->write_text(text);
         })},
        {"macos-permissions", shell::plugins::make_permissions_plugin()},
        {"opener", shell::plugins::make_opener_plugin(
                       [capability](const std::string& url) { return capability->opener_allowed(url); },
                       [opener = opener](const std::string& url) { return opener->open_path(url); })},
        {"store", shell::plugins::as_plugin(store)},
        {"global-shortcut", shell::plugins::make_global_shortcut_plugin(shortcut::page_global_shortcuts(
                                [context] { return context->state.try_get<shortcut::ShortcutApp>(); }))},
        {"autostart", shell::plugins::make_autostart_plugin(autostart)},
    };
    for (const auto& name : startup::plugin_order(false)) (void)bridge.add_plugin(by_name.at(name));
    // The shell's built-in modules.
    (void)bridge.add_plugin(shell::plugins::make_app_plugin(app_context.config.product_name, app_context.config.version,
                                                            app_context.config.identifier));
    (void)bridge.add_plugin(shell::plugins::make_window_plugin(shell));
    (void)bridge.add_plugin(shell::plugins::make_resources_plugin(store));
    log::debug(kTarget, "plugins: {}", fmt::join(bridge.plugin_names(), ", "));
  }

  // The order here is binding: the tray is built from the core and the connected application, the
  // hooks refer to the tray, and the services registered near the end dereference it. Moving a
  // step above what it uses would dereference an empty optional.
  void build_app() {
    app.shell = &shell;
    app.bridge = &bridge;
    app.core = &*core;
    app.cli = options.args;
    app.settings = [] { return settings::get_settings(); };
    // Callers of this hook need just success or failure, so the updated settings are dropped and
    // an error is passed on as a Status.
    app.update_settings = [](const std::function<void(settings::AppSettings&)>& change) -> Status {
      auto updated = settings::update_settings(change);
      if (!updated.ok()) return make_error(updated.error());
      return {};
    };
    connect_windows(app);
    tray.emplace(tray::TrayController::Options{&shell, tray_sources(app, *core), resources,
                                               [] { return settings::updates_disabled_by_environment(); }});
    hooks.emplace(*core, *tray);
    app.hooks = &*hooks;
    // One link object is shared by both sides: the application's windows and the core receive the
    // same instance.
    auto notetaker_link = std::make_shared<NotetakerWindowLink>();
    app.windows.notetaker = notetaker_link;
    // The refresh goes through the hooks member when it is called, so the hooks must have been
    // emplaced before the core can use it.
    core->set_notetaker_windows(std::make_shared<ShellNotetakerWindows>(app.windows, [this] { hooks->refresh_tray(); }),
                                notetaker_link);
    core->set_ui(std::make_shared<DesktopUi>(app.windows, *tray),
                 [this](float level) { overlay::emit_mic_level(app.windows, level); });
    tray_menu = tray_actions(app, *core, *tray,
                             {[clip = clip](const std::string& text) -> Status {
                                if (!clip) return make_error("the clipboard is not available");
                                return clip->write_text(text);
                              },
                              [opener = opener](const std::string& url) { return opener->open_path(url); },
                              [](std::function<void()> work) { commands::shared_runtime().spawn(std::move(work)); }});
    app.fatal = options.fatal;
    // Captures a shared handle to the entry, not `this`, so the function stays valid by itself.
    app.apply_autostart = [autostart = autostart](bool enabled) {
      autostart::apply_autostart_setting(*autostart, enabled);
    };
    app.set_overlay_enabled = [](bool on) { commands::set_overlay_enabled_flag(on); };
    app.portable_dir = portable::portable_data_dir();
    app.resource_dir = resources;
    // Registered under the interface type, which is the type commands must ask for; the concrete
    // ShellServices stays private to this file.
    options.context->state.manage<commands::AppServices>(
        std::make_shared<ShellServices>(app, autostart, *tray, options.context));
    options.context->state.manage<commands::WindowServices>(make_window_services(app.windows));

    // Start-hidden rule: with a tray to come back through, no taskbar presence.
    if (startup::starts_as_accessory(options.args, settings::get_settings())) {
      log::info(kTarget, "Starting hidden with a tray icon: the window stays out of the taskbar");
      (void)shell.set_activation_policy(shell::ActivationPolicy::Accessory);
    }
  }

  DesktopRunOptions options;
  // Borrowed from the caller, who keeps it alive for longer than this object.
  shell::Shell& shell;
  shell::PageBridge bridge;
  std::shared_ptr<LoggedEmitter> emitter;
  const std::filesystem::path data_dir;
  const std::filesystem::path resources;
  std::shared_ptr<shell::AutostartEntry> autostart;
  // Null when the X11 clipboard could not be opened.
  std::shared_ptr<platform::clipboard::ClipboardService> clip;
  std::shared_ptr<opener::ProcessOpener> opener;
  bool restart = false;  // main thread
  // Optional so that its construction can wait for the constructor's body, after the emitter has
  // been put into the context.
  std::optional<DesktopCore> core;
  DesktopApp app;
  std::optional<tray::TrayController> tray;
  std::optional<AppHooks> hooks;
  // Empty until build_app() fills it; the tray_menu event reads it by reference.
  tray::TrayActionContext tray_menu;
};

DesktopRun::DesktopRun(DesktopRunOptions options) : parts_(std::make_unique<Parts>(std::move(options))) {
  parts_->add_plugins();
  parts_->build_app();
}

// Defined here, where Parts is a complete type, since unique_ptr cannot delete the type that the
// header merely declares.
DesktopRun::~DesktopRun() = default;

// The callbacks hold a reference to Parts, not a share in it, so none may run after this
// DesktopRun is destroyed.
shell::ShellEvents DesktopRun::events() {
  Parts& p = *parts_;
  shell::ShellEvents events;
  events.ready = [&p] {
    // A failed setup goes to `fatal`, which ends the process, so the shortcut command below is
    // sent after a successful setup.
    if (Status s = setup_app(p.app); !s.ok()) p.options.fatal("error while running the setup hook", s.error());
    // Linux asks no accessibility permission first: shortcuts start with the application, through
    // the same command the front end calls (which then finds them started).
    commands::CommandCall call;
    call.name = "initialize_shortcuts";
    call.app = p.options.context;
    // No page waits for this answer: success is ignored and a failure is logged.
    call.reply = std::make_shared<commands::ReplyChannel>([](bool ok, nlohmann::ordered_json value) {
      if (!ok) log::error(kTarget, "Failed to initialize shortcuts: {}", value.dump());
    });
    commands::deliver_call(*p.options.dispatcher, std::move(call));
  };
  events.close_requested = [&p](const std::string& label) { on_close_requested(p.app, label); };
  events.theme_changed = [&p](const std::string& label, bool dark) { on_theme_changed(p.app, label, dark); };
  events.reopen = [&p] { on_reopen(p.app); };
  events.page_message = [&p](const std::string& label, bool local, const std::string& message) {
    p.bridge.on_page_message(label, local, message);
  };
  // A page that loads late still hears what was sent to it meanwhile (a dictation started at once).
  events.page_loading = [&p](const std::string& label) { p.bridge.page_loading(label); };
  events.window_event = [&p](const std::string& label, shell::WindowEvent e) {
    p.app.windows.on_window_event(label, e);
  };
  events.tray_menu = [&p](const std::string& id) { handle_tray_menu_event(p.tray_menu, id); };
  return events;
}

void DesktopRun::second_launch(std::vector<std::string> args) {
  Parts& p = *parts_;
  // The arguments are moved into the closure because the calling thread may be gone from this
  // function before the main thread handles them.
  p.shell.run_on_main([&p, args = std::move(args)] { on_second_instance(p.app, args); });
}

void DesktopRun::shut_down() {
  // Stops the core without destroying it: the next call still uses it, and it is released with
  // Parts.
  parts_->core->shut_down();
  // A transcript the tray or a page copied is the user's clipboard too.
  parts_->core->keep_clipboard_at_exit(parts_->clip);
}

shell::PageBridge& DesktopRun::bridge() { return parts_->bridge; }

// A plain bool without locking, so read it on the main thread, where the process plugin sets it.
bool DesktopRun::restart_requested() const { return parts_->restart; }

// The closures take their own copies of the asset handle, the page facts and the hold, so the
// returned options do not depend on the arguments staying alive.
shell::GtkShellOptions shell_options(const config::AppContextValue& app_context, const shell::PageFacts& facts,
                                     bool console_to_stdout, std::shared_ptr<PageHold> hold) {
  const std::shared_ptr<const config::AssetProvider> assets = app_context.assets;
  shell::GtkShellOptions options;
  options.serve = [assets](const std::string& path) -> std::optional<shell::GtkShellOptions::Served> {
    // A path without an asset gives nullopt, leaving the answer for a missing page to the shell.
    auto served = config::serve_asset(*assets, path);
    if (!served) return std::nullopt;
    return shell::GtkShellOptions::Served{std::move(served->bytes), served->content_type};
  };
  options.content_security_policy = app_context.config.csp;
  options.scheme = config::kAppScheme;
  // The script is made per window, since it depends on the label.
  options.bridge_script = [facts](const std::string& label) { return shell::bridge_script(label, facts); };
  options.application_id = app_context.config.identifier;
  options.console_to_stdout = console_to_stdout;
  // Without a hold the option stays unset. With one, `resume` is handed over along with the path,
  // so the hold can let the page continue later.
  if (hold)
    options.hold = [hold](const std::string& path, std::function<void()> resume) {
      return hold->hold(path, std::move(resume));
    };
  return options;
}

}  // namespace velto::desktop
