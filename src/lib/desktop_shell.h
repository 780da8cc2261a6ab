#pragma once
// The desktop role once the shell exists: the setup step, the core initialiser, and the
// window, reopen and second-launch handlers. Everything OS-facing goes through the shell
// interface and the narrow interfaces below, so these rules run against the headless double in
// tests and against GTK in the application. All functions run on the main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "lib/cli.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/shell.h"
#include "settings/app_settings.h"
#include "utils/result.h"
#include "windows/window_app.h"

namespace velto::desktop {

// The managers the core initialiser builds, one call per step, in this order.
class CoreSteps {
 public:
  virtual ~CoreSteps() = default;
  virtual Status model_manager() = 0;
  virtual Status transcription_manager() = 0;
  // Builds the recording manager; with `always_on` it also opens the microphone, and an error
  // means the microphone did not open (the manager exists and works on demand).
  virtual Status recording_manager(bool always_on) = 0;
  virtual void use_microphone_on_demand() = 0;
  virtual Status history_manager() = 0;
  virtual void apply_ort_accelerator() = 0;
  // The four managers and an empty tray synchronisation state become managed state.
  virtual void register_managers() = 0;
  virtual Status notetaker() = 0;
  virtual Status signals() = 0;
  virtual void preload_chimes() = 0;
  // The coordinator thread (setup step 6).
  virtual void start_coordinator() = 0;
  // False when no coordinator is managed yet.
  virtual bool post_toggle(const std::string& binding_id, const std::string& source) = 0;
  virtual void cancel_current_operation() = 0;
  // The compute-device warm-up's body: logs the engine's devices or why they are unavailable.
  virtual void warm_up_compute_devices() = 0;
};

// What the tray, shortcuts and notetaker modules fill in; each default logs or does nothing.
class DesktopHooks {
 public:
  virtual ~DesktopHooks() = default;
  virtual void refresh_tray();
  // The core initialiser built the tray icon.
  virtual void tray_icon_created() {}
  virtual void secure_input_monitor();
};

// Front-end calls reach the dispatcher with the desktop's context and the calling window's
// label (which commands consult to answer each window what it may see); each answer is logged.
std::function<void(shell::AppCall)> page_command_handler(std::shared_ptr<commands::Dispatcher> dispatcher,
                                                         std::shared_ptr<commands::AppContext> context);

struct DesktopApp {
  shell::Shell* shell = nullptr;
  shell::PageBridge* bridge = nullptr;
  CoreSteps* core = nullptr;
  DesktopHooks* hooks = nullptr;
  cli::CliArgs cli;
  std::function<settings::AppSettings()> settings;
  std::function<Status(const std::function<void(settings::AppSettings&)>& change)> update_settings;
  // Ends the process: "<message>: <error>" (or the message alone) on standard error and in the log.
  std::function<void(const std::string& message, const std::string& error)> fatal;
  std::function<void(bool enabled)> apply_autostart;
  // The process-wide switch that lets the recording overlay receive levels and text.
  std::function<void(bool enabled)> set_overlay_enabled;
  std::optional<std::filesystem::path> portable_dir;
  std::filesystem::path resource_dir;
  // The overlay, card and notetaker windows' state; connected to the shell by the setup step.
  windows::WindowApp windows;

  // Threads the setup step starts; joined when the app is destroyed.
  std::vector<std::thread> threads;
  ~DesktopApp();
};

// The setup step's normal branch. An error only when the main window cannot be built.
Status setup_app(DesktopApp& app);
// The core initialiser.
void initialize_core(DesktopApp& app);
// Gives the window modules the shell, the events and the settings (once; later calls keep it).
void connect_windows(DesktopApp& app);

void on_close_requested(DesktopApp& app, const std::string& label);
void on_theme_changed(DesktopApp& app, const std::string& label, bool dark);
void on_reopen(DesktopApp& app);
void on_second_instance(DesktopApp& app, const std::vector<std::string>& args);

void show_main_window(DesktopApp& app);
// Unminimises, shows and focuses the main window, ignoring failures; the activation policy stays.
void focus_main_window(DesktopApp& app);
void recreate_tray_on_relaunch(DesktopApp& app);
void set_tray_visible(DesktopApp& app, bool visible);

inline constexpr const char* kTrayTooltip = "Velto v0.1.6";

}  // namespace velto::desktop
