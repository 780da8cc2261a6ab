// The desktop role's start-up sequence.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <string>

#include "actions/action_table.h"
#include "actions/desktop_dictation.h"
#include "actions/pipeline.h"
#include "commands/table/command_interface.h"
#include "config/app_context.h"
#include "lib/data_dirs.h"
#include "lib/desktop_notetaker.h"
#include "lib/desktop_run.h"
#include "lib/headless.h"
#include "lib/portable.h"
#include "lib/roles.h"
#include "lib/startup_rules.h"
#include "logging/log.h"
#include "utils/private_files.h"
#include "logging/logger.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/web_engine_signals.h"
#include "settings/settings_store.h"
#include "shortcut/desktop/desktop_shortcuts.h"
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

void report_fatal(const std::string& message, const std::string& error) {
  const std::string text = error.empty() ? message : message + ": " + error;
  log::error(kTarget, "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

[[noreturn]] void fatal(const std::string& message, const std::string& error) {
  report_fatal(message, error);
  std::_Exit(1);
}

// A failure that ends a run with windows: the log and standard error have it first (a full disk
// may keep the log from it); then the user, who started Velto from a menu and sees neither, is
// told in a message box, and the process ends once it is closed.
[[noreturn]] void fatal_shown(shell::Shell& shell, const std::string& message, const std::string& error) {
  report_fatal(message, error);
  if (shell.is_main_thread()) shell.show_fatal_error("Velto cannot start", message, error);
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
  // The data folder holds the user's dictations, meetings and log: readable by them alone, also
  // when an earlier version left it open to others.
  make_created_files_private();
  const Status private_data = make_private(app_data_dir());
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
  if (!private_data) log::warn(kTarget, "The data folder may be readable by others: {}", private_data.error());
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

  const shell::PageFacts facts = page_facts();
  const auto page_hold = desktop::PageHold::parse(getenv(desktop::PageHold::kVariable));
  auto opened = shell::open_gtk_shell(desktop::shell_options(app_context, facts, args.debug, page_hold));
  if (!opened.ok()) {
    log::warn(kTarget, "No windows: {}", opened.error());
    catch_stop_signals();
    auto started = actions::start_desktop_dictation({app_resource_dir(), app_data_dir()});
    if (!started.ok()) fatal(started.error(), "");
    auto dictation = std::move(started).value();
    // Meetings are recorded without windows too, and the ones an earlier run left are taken up.
    auto notes = desktop::start_desktop_notetaker(
        {.data_dir = app_data_dir(), .events = context->emitter, .dictation = dictation, .state = &context->state});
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
    run_without_shell([&] {
      actions::keep_dictation_at_exit(*dictation);
      notes.value().reset();
    });
  }
  std::unique_ptr<shell::Shell> shell = std::move(opened.value());

  // The page bridge, the core, windows and tray, and what the commands reach of them.
  desktop::DesktopRun desktop(
      {shell.get(), context, iface.value().dispatcher, &app_context, facts, args,
       [&shell](const std::string& message, const std::string& error) { fatal_shown(*shell, message, error); }});
  g_log_bridge = &desktop.bridge();
  if (page_hold) desktop.bridge().listen(page_hold->event(), [page_hold](const shell::Json&) { page_hold->release(); });
  if (instance)
    instance->start([&desktop](shell::SecondLaunch launch) { desktop.second_launch(std::move(launch.args)); });
  const int status = shell->run(desktop.events());
  desktop.shut_down();
  if (desktop.restart_requested()) {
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
