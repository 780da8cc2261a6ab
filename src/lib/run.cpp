// The desktop role's start-up sequence.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "actions/desktop_dictation.h"
#include "lib/data_dirs.h"
#include "lib/portable.h"
#include "lib/roles.h"
#include "logging/logger.h"
#include "settings/settings_store.h"
#include "signal_handle/signal_listener.h"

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

// Stands in for the desktop shell's event loop: the process lives until it is asked to stop.
[[noreturn]] void run_event_loop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  log::info(kTarget, "Velto is running (no desktop shell on this system); stop it with Ctrl+C");
  int sig = 0;
  sigwait(&set, &sig);
  log::info(kTarget, "Stopping on {}", sigabbrev_np(sig) ? sigabbrev_np(sig) : "signal");
  if (Status saved = settings::flush_settings(); !saved) log::error(kTarget, "Failed to save settings: {}", saved.error());
  std::fflush(stdout);
  std::fflush(stderr);
  // Audio, clipboard, worker and timer threads are still running: destroying the process's
  // static objects under them (as exit() would) lets them touch freed memory on the way out.
  // Everything that must outlive the process has been written above; the log writes through.
  std::_Exit(0);
}

}  // namespace

void run(cli::CliArgs args) {
  // Steps that change the process environment come first, while it is single-threaded.
  apply_metal_residency_switch();
  portable::init_portable_and_hf_home();
  std::string filter_warning;
  auto console = log::ConsoleFilter::from_env_value(getenv(kLogDirectivesVariable), kLogDirectivesVariable,
                                                    &filter_warning);
  const bool headless = args.headless();

  log::LoggerConfig config;
  config.console = std::move(console);
  config.console_to_stderr = headless;
  config.file = app_log_dir() / "velto.log";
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
    log::error(kTarget, "headless mode is not available in this build");
    std::fflush(stdout);
    std::exit(1);
  }
  // Dictation: the coordinator thread, then the SIGUSR1/SIGUSR2 listener that posts to it.
  auto dictation = actions::start_desktop_dictation({app_resource_dir(), app_data_dir()});
  auto signals = signal_handle::start_signal_listener([dictation] { return dictation->coordinator; });
  run_event_loop();
}

}  // namespace velto
