/*
 * Brings the desktop role up and answers its later window, reopen and second-launch events,
 * reaching the system through pointers held in one DesktopApp. setup_app drives the start: it
 * builds and themes the main window, starts the coordinator, runs initialize_core, then launches
 * two background threads and decides whether to show the window. Later events reuse the same small
 * helpers for showing the window and the tray icon, which log a failure and carry on. The shell,
 * core and hooks pointers and the settings function are used without a null check, so they must be
 * set before setup_app, while bridge and several callbacks may stay empty.
 */
#include "lib/desktop_shell.h"

#include <fmt/format.h>

#include "lib/log_target.h"
#include "lib/startup_rules.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "overlay/overlay.h"

namespace velto::desktop {
namespace {

// Quotes without escaping, for log lines: {"velto", "--x"} gives ["velto", "--x"], and an empty
// list gives [].
std::string join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
  return out + "]";
}

}  // namespace

// The joins run before any member is destroyed. The threads use core and hooks through raw
// pointers, so both must outlive this call, which blocks until each thread's body has returned.
DesktopApp::~DesktopApp() {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void DesktopHooks::refresh_tray() {
  log::debug("nodra_app_lib::tray", "tray refresh requested (this run has no tray)");
}

// Runs on its own thread from setup_app; returning at once here means the join at destruction has
// nothing to wait for.
void DesktopHooks::secure_input_monitor() {
  log::info("nodra_app_lib::secure_input", "Keyboard grabs are not watched in this run");
}

void connect_windows(DesktopApp& app) {
  // Static because w.events keeps this pointer after the call returns.
  static shell::NullEmitter no_pages;
  windows::WindowApp& w = app.windows;
  // A set shell marks the windows as connected. The settings callbacks and the bridge must
  // therefore be in place before the first call: a later one returns here and picks up nothing.
  if (w.shell) return;
  w.shell = app.shell;
  w.events = app.bridge ? static_cast<shell::EventEmitter*>(app.bridge) : &no_pages;
  w.settings = app.settings;
  // With no writer given, a change comes back as an error Status; calling an empty std::function
  // would throw instead.
  w.update_settings = app.update_settings ? app.update_settings
                                          : [](const std::function<void(settings::AppSettings&)>&) -> Status {
    return make_error("the settings cannot be written here");
  };
  w.portable_dir = app.portable_dir;
}

// Each step is tried even if the one before it failed, so a window that cannot be unminimised is
// still shown and focused.
void show_main_window(DesktopApp& app) {
  shell::Shell& s = *app.shell;
  if (!s.has_window("main")) {
    log::error(kTarget, "Main window not found. Webview labels: {}", join(s.window_labels()));
    return;
  }
  if (Status r = s.unminimize("main"); !r.ok()) log::error(kTarget, "Failed to unminimize webview window: {}", r.error());
  if (Status r = s.show("main"); !r.ok()) log::error(kTarget, "Failed to show webview window: {}", r.error());
  if (Status r = s.set_focus("main"); !r.ok()) log::error(kTarget, "Failed to focus webview window: {}", r.error());
  // Undoes the Accessory policy that on_close_requested may have set when the window was hidden.
  if (Status r = s.set_activation_policy(shell::ActivationPolicy::Regular); !r.ok())
    log::error(kTarget, "Failed to set activation policy to Regular: {}", r.error());
}

void focus_main_window(DesktopApp& app) {
  shell::Shell& s = *app.shell;
  if (!s.has_window("main")) return;
  (void)s.unminimize("main");
  (void)s.show("main");
  (void)s.set_focus("main");
}

void set_tray_visible(DesktopApp& app, bool visible) {
  if (Status r = app.shell->set_tray_visible(visible); !r.ok())
    log::error("nodra_app_lib::tray", "Failed to set tray visibility: {}", r.error());
  else
    log::info("nodra_app_lib::tray", "Tray visibility set to: {}", visible);
}

void recreate_tray_on_relaunch(DesktopApp& app) {
  if (app.cli.no_tray || !app.settings().show_tray_icon) return;
  log::info("nodra_app_lib::tray", "Recreating tray icon on relaunch");
  Status hidden = app.shell->set_tray_visible(false);
  // If hiding fails, showing is not tried and the hiding error is the one logged.
  Status shown = hidden.ok() ? app.shell->set_tray_visible(true) : hidden;
  if (!shown.ok()) log::error("nodra_app_lib::tray", "Failed to recreate tray icon: {}", shown.error());
}

void on_close_requested(DesktopApp& app, const std::string& label) {
  (void)app.shell->hide(label);
  // The policy changes only while the tray icon is in use; with the setting off or the no-tray
  // switch given, closing just hides the window.
  if (app.settings().show_tray_icon && !app.cli.no_tray) {
    if (Status r = app.shell->set_activation_policy(shell::ActivationPolicy::Accessory); !r.ok())
      log::error(kTarget, "Failed to set activation policy: {}", r.error());
  }
}

void on_theme_changed(DesktopApp& app, const std::string&, bool dark) {
  log::info(kTarget, "Theme changed to: {}", dark ? "Dark" : "Light");
  app.hooks->refresh_tray();
}

void on_reopen(DesktopApp& app) {
  // An unknown visibility counts as hidden, so the tray icon is recreated as well.
  if (app.shell->is_visible("main").value_or(false)) {
    show_main_window(app);
    return;
  }
  recreate_tray_on_relaunch(app);
  show_main_window(app);
}

void on_second_instance(DesktopApp& app, const std::vector<std::string>& args) {
  using startup::SecondLaunchAction;
  log::info(kTarget, "Second launch: {}", join(args));
  switch (startup::second_launch_action(args)) {
    case SecondLaunchAction::ToggleTranscription:
    case SecondLaunchAction::TogglePostProcess: {
      // Both toggles share this branch, so the action is worked out again to pick the binding id.
      const bool plain = startup::second_launch_action(args) == SecondLaunchAction::ToggleTranscription;
      if (!app.core->post_toggle(plain ? "transcribe" : "transcribe_with_post_process", "CLI"))
        log::warn("nodra_app_lib::signal_handle", "TranscriptionCoordinator not initialized");
      return;
    }
    case SecondLaunchAction::Cancel:
      app.core->cancel_current_operation();
      return;
    case SecondLaunchAction::ShowMain:
      recreate_tray_on_relaunch(app);
      show_main_window(app);
      return;
  }
}

// Stops at the first fatal step but returns nothing, so setup_app cannot tell and relies on
// app.fatal ending the process.
void initialize_core(DesktopApp& app) {
  CoreSteps& core = *app.core;
  if (Status s = core.model_manager(); !s.ok()) return app.fatal("Failed to initialize model manager", s.error());
  if (Status s = core.transcription_manager(); !s.ok())
    return app.fatal("Failed to initialize transcription manager", s.error());
  // A microphone that cannot be opened must not keep the user from the settings that choose
  // another one: the run goes on with the microphone opened per dictation.
  const bool always_on = app.settings().always_on_microphone;
  if (Status s = core.recording_manager(always_on); !s.ok()) {
    log::error(kTarget,
               "Failed to open the microphone at start-up ({}); it will be opened when a dictation starts", s.error());
    core.use_microphone_on_demand();
  }
  if (Status s = core.history_manager(); !s.ok()) return app.fatal("Failed to initialize history manager", s.error());
  core.apply_ort_accelerator();
  core.register_managers();
  if (Status s = core.notetaker(); !s.ok()) return app.fatal("Failed to initialize the notetaker", s.error());
  if (Status s = core.signals(); !s.ok()) return app.fatal("failed to register transcription signal handlers", s.error());

  // Tray icon: the idle icon for the main window's appearance.
  const bool light = app.shell->has_window("main") && app.shell->is_dark("main") == std::optional<bool>(false);
  // A window known to be light gets tray_idle_dark.png; a dark one, an unknown appearance or no
  // main window gets tray_idle.png.
  const std::filesystem::path icon =
      app.resource_dir / (light ? "resources/tray_idle_dark.png" : "resources/tray_idle.png");
  if (Status s = app.shell->create_tray({icon.string(), kTrayTooltip}); !s.ok())
    return app.fatal("Failed to build the tray icon", s.error());
  app.hooks->tray_icon_created();
  app.hooks->refresh_tray();
  const settings::AppSettings tray_settings = app.settings();
  // The icon is built even when the setting turns it off, and hidden afterwards.
  if (!tray_settings.show_tray_icon) set_tray_visible(app, false);
  if (app.bridge) {
    // The listener captures the hooks pointer by itself, so it does not depend on where app lives,
    // but the hooks must outlive the listener.
    auto* hooks = app.hooks;
    app.bridge->listen("model-state-changed", [hooks](const shell::Json&) { hooks->refresh_tray(); });
  }
  if (app.apply_autostart) app.apply_autostart(tray_settings.autostart_enabled);

  // The recording overlay panel, hidden; it never takes the focus and never activates the app.
  connect_windows(app);
  // Needs connected windows. After setup_app the call above returns at its guard; it does the work
  // when initialize_core runs on its own.
  overlay::create_recording_overlay(app.windows);
  core.preload_chimes();
}

// The main window is built and themed before initialize_core, which reads that window's appearance
// to choose the tray icon.
Status setup_app(DesktopApp& app) {
  shell::Shell& s = *app.shell;
  connect_windows(app);
  if (Status built = s.create_window(startup::main_window_spec(app.portable_dir)); !built.ok())
    return std::move(built).with_context("building the main window");
  if (auto fit = startup::fit_main_window(s.primary_monitor("main"))) {
    (void)s.set_inner_size("main", fit->width, fit->height);
    (void)s.center("main");
  }
  // One snapshot serves the rest of the setup; a setting changed during initialize_core is not
  // seen by the steps after it.
  const settings::AppSettings stored = app.settings();
  // System becomes nullopt, which names no theme; Dark becomes true and any other choice false.
  const std::optional<bool> dark = stored.theme == settings::Theme::System ? std::nullopt
                                   : std::optional<bool>(stored.theme == settings::Theme::Dark);
  if (Status t = s.set_theme("main", dark); !t.ok()) log::warn(kTarget, "Failed to apply window theme: {}", t.error());
  const startup::LogSwitches logs = startup::log_switches(stored, app.cli.debug);
  log::file_log_level = logs.file_level;
  log::webview_log_enabled = logs.webview;

  // Comes before initialize_core registers the signal handlers, because post_toggle returns false
  // until a coordinator is managed.
  app.core->start_coordinator();
  initialize_core(app);

  auto* hooks = app.hooks;
  app.threads.emplace_back([hooks] { hooks->secure_input_monitor(); });
  const bool overlay_on = stored.overlay_style != settings::OverlayStyle::None;
  overlay::set_overlay_levels_enabled(app.windows, overlay_on);
  if (app.set_overlay_enabled) app.set_overlay_enabled(overlay_on);
  app.threads.emplace_back([core = app.core] { core->warm_up_compute_devices(); });
  // Has to follow initialize_core, which creates the icon and looks only at the stored setting,
  // not at this switch.
  if (app.cli.no_tray) set_tray_visible(app, false);
  if (startup::shows_main_window(app.cli, stored)) show_main_window(app);
  return {};
}

std::function<void(shell::AppCall)> page_command_handler(std::shared_ptr<commands::Dispatcher> dispatcher,
                                                         std::shared_ptr<commands::AppContext> context) {
  // The shared pointers are captured by value, so the dispatcher and context live as long as the
  // handler does.
  return [dispatcher, context](shell::AppCall call) {
    commands::CommandCall c;
    c.name = call.command;
    c.payload = nlohmann::json(call.args);
    c.window = call.label;
    c.app = context;
    // The reply holds its own copies of the answer function, label and name, so it can still be
    // used once this handler has returned and call is gone.
    c.reply = std::make_shared<commands::ReplyChannel>(
        [answer = call.answer, label = call.label, name = call.command](bool ok, nlohmann::ordered_json value) {
          log::debug(kTarget, "window {} gets the {} of {}", label, ok ? "answer" : "error", name);
          answer(ok, std::move(value));
        });
    commands::deliver_call(*dispatcher, std::move(c));
  };
}

}  // namespace velto::desktop
