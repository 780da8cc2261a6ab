// The desktop role's start-up sequence.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <string>

#include "actions/action_table.h"
#include "actions/desktop_dictation.h"
#include "actions/pipeline.h"
#include "autostart/autostart.h"
#include "commands/app/app_services.h"
#include "commands/table/command_interface.h"
#include "config/app_context.h"
#include "lib/data_dirs.h"
#include "lib/desktop_core.h"
#include "lib/desktop_notetaker.h"
#include "lib/desktop_shell.h"
#include "lib/desktop_windows.h"
#include "lib/headless.h"
#include "lib/portable.h"
#include "lib/roles.h"
#include "lib/startup_rules.h"
#include "lib/tray_menu_events.h"
#include "llm_client/http_client.h"
#include "overlay/overlay.h"
#include "overlay/placement.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "platform/clipboard/clipboard_service.h"
#include "platform/opener/opener.h"
#include "platform/shell/autostart_entry.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/plugins/plugins.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/web_engine_signals.h"
#include "secure_input/keyboard_diagnostic.h"
#include "settings/settings_store.h"
#include "settings/updater_flag.h"
#include "shortcut/desktop/desktop_shortcuts.h"
#include "shortcut/nodra_keys.h"
#include "shortcut/shortcuts.h"
#include "signal_handle/signal_listener.h"

extern char** environ;

namespace velto {
namespace {

constexpr const char* kTarget = "nodra_app_lib";
// The console log directives; the same grammar as the file filter's level names.
constexpr const char* kLogDirectivesVariable = "VELTO_LOG";

// The tensor library's Metal back end reads GGML_METAL_NO_RESIDENCY; children inherit it.
// Residency sets stay off unless the user opts in with NODRA_METAL_RESIDENCY=1.
void apply_metal_residency_switch() {
  const char* v = getenv("NODRA_METAL_RESIDENCY");
  if (v != nullptr && std::string(v) == "1") {
    unsetenv("GGML_METAL_NO_RESIDENCY");
  } else {
    setenv("GGML_METAL_NO_RESIDENCY", "1", 1);
  }
}

[[noreturn]] void leave(int status) {
  if (Status saved = settings::flush_settings(); !saved) log::error(kTarget, "Failed to save settings: {}", saved.error());
  std::fflush(stdout);
  std::fflush(stderr);
  // Audio, clipboard, worker and timer threads are still running: destroying the process's
  // static objects under them (as exit() would) lets them touch freed memory on the way out.
  // Everything that must outlive the process has been written above; the log writes through.
  std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& message, const std::string& error) {
  const std::string text = error.empty() ? message : message + ": " + error;
  log::error(kTarget, "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Stop signals of a windowless run reach the main thread through this pipe. Blocking them and
// waiting with sigwait is not enough: threads that libraries start while they load (before
// main) leave them unblocked, and a signal the kernel hands to one of those ends the process
// on the spot, before the settings are saved.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t written = ::write(g_stop_pipe[1], &byte, 1);
  (void)written;
  errno = saved;
}

void catch_stop_signals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) fatal("Failed to catch stop signals", std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigset_t set = stop_signals();
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&set, sig) == 1) ::sigaction(sig, &sa, nullptr);
}

// Without a display the process still dictates through its signals until a stop signal comes;
// `on_stop` runs then, before the process leaves.
[[noreturn]] void run_without_shell(const std::function<void()>& on_stop) {
  log::info(kTarget, "Velto is running without windows; stop it with Ctrl+C");
  unsigned char sig = 0;
  while (::read(g_stop_pipe[0], &sig, 1) < 0 && errno == EINTR) {
  }
  log::info(kTarget, "Stopping on {}", sigabbrev_np(sig) ? sigabbrev_np(sig) : "signal");
  on_stop();
  leave(0);
}

// The application context, built on a thread of its own with an 8 MiB stack.
config::AppContextValue build_context_on_own_thread() {
  struct Job {
    config::AppContextValue value;
    bool failed = false;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "velto-context");
    try {
      j->value = config::build_app_context(config::embedded_assets());
    } catch (const std::exception& e) {
      j->failed = true;
      j->error = e.what();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", job.error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.value);
}

shell::PageFacts page_facts() {
  shell::PageFacts f;
  utsname u{};
  if (uname(&u) == 0) {
    f.arch = u.machine;
    f.os_version = u.release;
  }
  const char* lang = getenv("LC_ALL");
  if (!lang || !*lang) lang = getenv("LANG");
  if (lang && *lang && std::string(lang) != "C" && std::string(lang) != "POSIX") {
    std::string l = lang;
    l = l.substr(0, l.find('.'));
    for (char& c : l)
      if (c == '_') c = '-';
    f.locale = l;
  }
  return f;
}

// What the commands ask of windows, tray and login item goes to the shell.
class ShellServices final : public commands::LinuxAppServices {
 public:
  ShellServices(desktop::DesktopApp& app, std::shared_ptr<shell::AutostartEntry> autostart,
                tray::TrayController& tray, std::shared_ptr<commands::AppContext> context)
      : app_(app), autostart_(std::move(autostart)), tray_(tray), context_(std::move(context)) {}
  void show_main_window() override {
    app_.shell->run_on_main([this] { desktop::show_main_window(app_); });
  }
  void apply_window_theme(settings::Theme theme) override {
    app_.shell->run_on_main([this, theme] {
      const std::optional<bool> dark =
          theme == settings::Theme::System ? std::nullopt : std::optional<bool>(theme == settings::Theme::Dark);
      if (Status s = app_.shell->set_theme("main", dark); !s.ok())
        log::warn(kTarget, "Failed to apply window theme: {}", s.error());
    });
  }
  void set_tray_visible(bool visible) override {
    app_.shell->run_on_main([this, visible] { desktop::set_tray_visible(app_, visible); });
  }
  void update_overlay_position() override { overlay::update_overlay_position(app_.windows); }
  void set_overlay_enabled(bool enabled) override {
    commands::set_overlay_enabled_flag(enabled);
    overlay::set_overlay_levels_enabled(app_.windows, enabled);
  }
  void refresh_tray() override { tray_.refresh_tray(); }
  void apply_autostart_setting(bool enabled) override { autostart::apply_autostart_setting(*autostart_, enabled); }
  void cancel_current_operation() override { app_.core->cancel_current_operation(); }
  // The shortcut side exists once the core initialiser has registered the managers.
  Status init_nodra_keys_shortcuts() override {
    auto shortcuts = context_->state.try_get<shortcut::ShortcutApp>();
    if (!shortcuts) return make_error("the dictation is not set up yet");
    return shortcut::init_nodra_keys_shortcuts(*shortcuts);
  }
  void init_shell_shortcuts() override {
    if (auto shortcuts = context_->state.try_get<shortcut::ShortcutApp>()) shortcut::init_shell_shortcuts(*shortcuts);
  }
  void reconcile_secure_input_fallback() override {
    if (auto service = context_->state.try_get<secure_input::SecureInputService>())
      secure_input::reconcile_secure_input_fallback(*service->context);
  }

 private:
  desktop::DesktopApp& app_;
  std::shared_ptr<shell::AutostartEntry> autostart_;
  tray::TrayController& tray_;
  std::shared_ptr<commands::AppContext> context_;
};

// The desktop's hooks: the tray module and the keyboard-grab watch.
class AppHooks final : public desktop::DesktopHooks {
 public:
  AppHooks(desktop::DesktopCore& core, tray::TrayController& tray) : core_(core), tray_(tray) {}
  void refresh_tray() override { tray_.refresh_tray(); }
  void tray_icon_created() override { tray_.icon_created(); }
  void secure_input_monitor() override { core_.start_secure_input_monitor(); }

 private:
  desktop::DesktopCore& core_;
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

 private:
  shell::PageBridge& bridge_;
};

std::vector<std::string> g_argv;  // for a restart
// The bridge that log records go to while debug mode is on; set once the shell exists.
std::atomic<shell::PageBridge*> g_log_bridge{nullptr};

}  // namespace

void run(cli::CliArgs args) {
  // Steps that change the process environment come first, while it is single-threaded.
  apply_metal_residency_switch();
  // SIGUSR1 and SIGUSR2 start dictations; the web engine's collector must never use them.
  shell::move_web_engine_signal_off({SIGUSR1, SIGUSR2});
  portable::init_portable_and_hf_home();
  std::string filter_warning;
  auto console = log::ConsoleFilter::from_env_value(getenv(kLogDirectivesVariable), kLogDirectivesVariable,
                                                    &filter_warning);
  const bool headless = args.headless();

  // The typed events and the command dispatcher exist before any page can call.
  auto context = std::make_shared<commands::AppContext>();
  auto iface = commands::setup_command_interface(context);
  if (!iface.ok()) fatal("error while building the application", iface.error());

  const config::AppContextValue app_context = build_context_on_own_thread();

  // The log plugin: from here on, log lines reach their targets.
  log::LoggerConfig config;
  config.console = std::move(console);
  config.console_to_stderr = headless;
  config.file = app_log_dir() / "velto.log";
  // The pages number levels the other way round: 1 trace .. 5 error.
  config.frontend = [](const std::string& line, int level) {
    if (auto* bridge = g_log_bridge.load()) bridge->emit_json("log://log", {{"level", 6 - level}, {"message", line}});
  };
  if (Status s = log::install_logger(std::move(config)); !s.ok()) {
    std::fprintf(stderr, "error while building the application: %s\n", s.error().c_str());
    std::abort();
  }
  if (!filter_warning.empty()) log::warn(kTarget, "{}", filter_warning);
  if (args.debug) {
    log::file_log_level = 5;
    log::webview_log_enabled = true;
    log::set_debug_mode(true);
  }

  if (headless) {
    const int status = headless::run_headless(args);
    std::fflush(stdout);
    std::fflush(stderr);
    // The engine supervisor's thread may still be stopping its worker: leave without running
    // static destructors under it. Everything the run wrote has been flushed above.
    std::_Exit(status);
  }

  // Single instance: a second launch hands its command line over and ends.
  std::unique_ptr<shell::SingleInstance> instance;
  {
    shell::SecondLaunch launch{g_argv, ""};
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) launch.cwd = cwd;
    bool forwarded = false;
    auto acquired = shell::SingleInstance::acquire(shell::SingleInstance::socket_path_for(app_data_dir()), launch,
                                                   &forwarded);
    if (forwarded) {
      log::info(kTarget, "Velto is already running; handed the command line to it");
      leave(0);
    }
    if (!acquired.ok())
      log::warn(kTarget, "Single-instance check unavailable: {}", acquired.error());
    else
      instance = std::move(acquired.value());
  }

  const std::shared_ptr<const config::AssetProvider> assets = app_context.assets;
  shell::GtkShellOptions options;
  options.serve = [assets](const std::string& path) -> std::optional<shell::GtkShellOptions::Served> {
    auto served = config::serve_asset(*assets, path);
    if (!served) return std::nullopt;
    return shell::GtkShellOptions::Served{std::move(served->bytes), served->content_type};
  };
  options.content_security_policy = app_context.config.csp;
  options.scheme = config::kAppScheme;
  const shell::PageFacts facts = page_facts();
  options.bridge_script = [facts](const std::string& label) { return shell::bridge_script(label, facts); };
  options.application_id = app_context.config.identifier;
  options.console_to_stdout = args.debug;
  auto opened = shell::open_gtk_shell(std::move(options));
  if (!opened.ok()) {
    log::warn(kTarget, "No windows: {}", opened.error());
    catch_stop_signals();
    auto started = actions::start_desktop_dictation({app_resource_dir(), app_data_dir()});
    if (!started.ok()) fatal(started.error(), "");
    auto dictation = std::move(started).value();
    // Meetings are recorded without windows too, and the ones an earlier run left are taken up.
    auto notes = desktop::start_desktop_notetaker({app_data_dir(), context->emitter, nullptr, dictation, &context->state});
    if (!notes.ok()) fatal("Failed to initialize the notetaker", notes.error());
    auto shortcuts = shortcut::start_desktop_shortcuts(dictation);
    auto signals = signal_handle::start_signal_listener([dictation] { return dictation->coordinator; });
    if (instance)
      instance->start([dictation](shell::SecondLaunch launch) {
        switch (startup::second_launch_action(launch.args)) {
          case startup::SecondLaunchAction::ToggleTranscription:
          case startup::SecondLaunchAction::TogglePostProcess: {
            const bool plain =
                startup::second_launch_action(launch.args) == startup::SecondLaunchAction::ToggleTranscription;
            dictation->coordinator->post_input(plain ? "transcribe" : "transcribe_with_post_process", "CLI", true,
                                               settings::ShortcutActivation::Toggle, {}, true);
            break;
          }
          case startup::SecondLaunchAction::Cancel:
            actions::cancel_current_operation(*dictation);
            break;
          case startup::SecondLaunchAction::ShowMain:
            log::info(kTarget, "A second launch asked for the main window; this run has no windows");
            break;
        }
      });
    run_without_shell([dictation] { actions::keep_dictation_at_exit(*dictation); });
  }
  std::unique_ptr<shell::Shell> shell = std::move(opened.value());

  // The page bridge: every call passes the capability, then reaches a plugin or the dispatcher.
  auto dispatcher = iface.value().dispatcher;
  auto capability = app_context.capability;
  shell::PageBridge bridge(
      *shell,
      [capability](const std::string& label, bool local, const std::string& key) {
        return capability->check(label, local, key);
      },
      [dispatcher, context](shell::AppCall call) {
        commands::CommandCall c;
        c.name = call.command;
        c.payload = nlohmann::json(call.args);
        c.window = call.label;
        c.app = context;
        c.reply = std::make_shared<commands::ReplyChannel>(
            [answer = call.answer, label = call.label, name = call.command](bool ok, nlohmann::ordered_json value) {
              log::debug(kTarget, "window {} gets the {} of {}", label, ok ? "answer" : "error", name);
              answer(ok, std::move(value));
            });
        commands::deliver_call(*dispatcher, std::move(c));
      });
  auto emitter = std::make_shared<LoggedEmitter>(bridge);
  context->emitter = emitter;
  g_log_bridge = &bridge;

  const std::filesystem::path data_dir = app_data_dir();
  auto exe = portable::current_executable();
  auto autostart = std::make_shared<shell::AutostartEntry>(shell::AutostartEntry::default_dir(),
                                                           app_context.config.identifier, app_context.config.product_name,
                                                           exe.value_or("velto"));
  auto store = shell::plugins::make_store_plugin(data_dir);
  auto clipboard = platform::clipboard::open_x11_clipboard("");
  std::shared_ptr<platform::clipboard::ClipboardService> clip = clipboard.ok() ? clipboard.value() : nullptr;
  auto opener = std::make_shared<opener::ProcessOpener>();
  const std::filesystem::path resources = app_resource_dir();
  bool restart = false;
  std::map<std::string, std::shared_ptr<shell::Plugin>> by_name = {
      {"dialog", shell::plugins::make_dialog_plugin(shell::plugins::make_gtk_dialogs(*shell))},
      {"log", shell::plugins::make_named_plugin("log")},
      {"panels", shell::plugins::make_named_plugin("panels")},
      {"single-instance", shell::plugins::make_named_plugin("single-instance")},
      {"fs", shell::plugins::make_fs_plugin([capability, resources, data_dir](const std::filesystem::path& p) {
         return capability->fs_allowed(p, resources, data_dir);
       })},
      {"process", shell::plugins::make_process_plugin(*shell, [&restart, &shell] {
         restart = true;
         shell->exit(0);
       })},
      {"updater",
       shell::plugins::make_updater_plugin(
           {app_context.config.version, app_context.config.updater.endpoints, app_context.config.updater.pubkey,
            "linux-x86_64",
            [](const std::string& url) -> Result<std::string> {
              llm_client::HttpClient client({{"User-Agent", "Velto"}}, llm_client::Timeouts{});
              auto r = client.get(url);
              if (!r.ok()) return make_error(r.error.message);
              if (r.value->status != 200) return make_error("HTTP status " + std::to_string(r.value->status));
              return r.value->body;
            },
            [](std::function<void()> work) { commands::shared_runtime().spawn(std::move(work)); }})},
      {"os", shell::plugins::make_os_plugin(facts)},
      {"clipboard-manager", shell::plugins::make_clipboard_plugin([clip](const std::string& text) -> Status {
         if (!clip) return make_error("the clipboard is not available");
         return clip->write_text(text);
       })},
      {"macos-permissions", shell::plugins::make_permissions_plugin()},
      {"opener", shell::plugins::make_opener_plugin(
                     [capability](const std::string& url) { return capability->opener_allowed(url); },
                     [opener](const std::string& url) { return opener->open_path(url); })},
      {"store", shell::plugins::as_plugin(store)},
      {"global-shortcut", shell::plugins::make_global_shortcut_plugin(shortcut::page_global_shortcuts(
                              [context] { return context->state.try_get<shortcut::ShortcutApp>(); }))},
      {"autostart", shell::plugins::make_autostart_plugin(autostart)},
  };
  for (const auto& name : startup::plugin_order(false)) (void)bridge.add_plugin(by_name.at(name));
  // The shell's built-in modules.
  (void)bridge.add_plugin(shell::plugins::make_app_plugin(app_context.config.product_name, app_context.config.version,
                                                          app_context.config.identifier));
  (void)bridge.add_plugin(shell::plugins::make_window_plugin(*shell));
  (void)bridge.add_plugin(shell::plugins::make_resources_plugin(store));
  log::debug(kTarget, "plugins: {}", fmt::join(bridge.plugin_names(), ", "));

  desktop::DesktopCore core({resources, data_dir}, context);
  desktop::DesktopApp app;
  app.shell = shell.get();
  app.bridge = &bridge;
  app.core = &core;
  app.cli = args;
  app.settings = [] { return settings::get_settings(); };
  app.update_settings = [](const std::function<void(settings::AppSettings&)>& change) -> Status {
    auto updated = settings::update_settings(change);
    if (!updated.ok()) return make_error(updated.error());
    return {};
  };
  desktop::connect_windows(app);
  tray::TrayController tray({shell.get(), desktop::tray_sources(app, core), resources,
                             [] { return settings::updates_disabled_by_environment(); }});
  AppHooks hooks(core, tray);
  app.hooks = &hooks;
  auto notetaker_link = std::make_shared<desktop::NotetakerWindowLink>();
  app.windows.notetaker = notetaker_link;
  core.set_notetaker_windows(
      std::make_shared<desktop::ShellNotetakerWindows>(app.windows, [&hooks] { hooks.refresh_tray(); }),
      notetaker_link);
  core.set_ui(std::make_shared<desktop::DesktopUi>(app.windows, tray),
              [&app](float level) { overlay::emit_mic_level(app.windows, level); });
  const tray::TrayActionContext tray_menu = desktop::tray_actions(
      app, core, tray,
      {[clip](const std::string& text) -> Status {
         if (!clip) return make_error("the clipboard is not available");
         return clip->write_text(text);
       },
       [opener](const std::string& url) { return opener->open_path(url); },
       [](std::function<void()> work) { commands::shared_runtime().spawn(std::move(work)); }});
  app.fatal = [](const std::string& message, const std::string& error) { fatal(message, error); };
  app.apply_autostart = [autostart](bool enabled) { autostart::apply_autostart_setting(*autostart, enabled); };
  app.set_overlay_enabled = [](bool on) { commands::set_overlay_enabled_flag(on); };
  app.portable_dir = portable::portable_data_dir();
  app.resource_dir = resources;
  context->state.manage<commands::AppServices>(std::make_shared<ShellServices>(app, autostart, tray, context));
  context->state.manage<commands::WindowServices>(desktop::make_window_services(app.windows));

  if (instance)
    instance->start([&app](shell::SecondLaunch launch) {
      app.shell->run_on_main([&app, args = std::move(launch.args)] { desktop::on_second_instance(app, args); });
    });

  // Start-hidden rule: with a tray to come back through, no taskbar presence.
  if (startup::starts_as_accessory(args, settings::get_settings())) {
    log::info(kTarget, "Starting hidden with tray available: launching as Accessory (no Dock icon)");
    (void)shell->set_activation_policy(shell::ActivationPolicy::Accessory);
  }

  shell::ShellEvents events;
  events.ready = [&app, dispatcher, context] {
    if (Status s = desktop::setup_app(app); !s.ok()) fatal("error while running the setup hook", s.error());
    // Linux asks no accessibility permission first: shortcuts start with the application, through
    // the same command the front end calls (which then finds them started).
    commands::CommandCall call;
    call.name = "initialize_shortcuts";
    call.app = context;
    call.reply = std::make_shared<commands::ReplyChannel>([](bool ok, nlohmann::ordered_json value) {
      if (!ok) log::error(kTarget, "Failed to initialize shortcuts: {}", value.dump());
    });
    commands::deliver_call(*dispatcher, std::move(call));
  };
  events.close_requested = [&app](const std::string& label) { desktop::on_close_requested(app, label); };
  events.theme_changed = [&app](const std::string& label, bool dark) { desktop::on_theme_changed(app, label, dark); };
  events.reopen = [&app] { desktop::on_reopen(app); };
  events.page_message = [&bridge](const std::string& label, bool local, const std::string& message) {
    bridge.on_page_message(label, local, message);
  };
  events.window_event = [&app](const std::string& label, shell::WindowEvent e) { app.windows.on_window_event(label, e); };
  events.tray_menu = [&tray_menu](const std::string& id) { desktop::handle_tray_menu_event(tray_menu, id); };
  const int status = shell->run(std::move(events));
  core.shut_down();
  if (restart) {
    instance.reset();
    (void)settings::flush_settings();
    std::vector<char*> argv;
    for (auto& a : g_argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve("/proc/self/exe", argv.data(), environ);
    log::error(kTarget, "Failed to restart: {}", std::strerror(errno));
  }
  g_log_bridge = nullptr;
  instance.reset();
  leave(status);
}

void remember_arguments(const std::vector<std::string>& argv) { g_argv = argv; }

}  // namespace velto
