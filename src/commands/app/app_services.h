#pragma once
// What the application and setting-change commands need of the shell, the windows, the tray and
// the shortcut service, behind one narrow interface. The application registers its
// implementation as a managed object; until it does (and on systems without a desktop shell),
// `LinuxAppServices` serves: real paths, opener and battery probe, and log-only window work.
// Every method may be called from any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/call.h"
#include "settings/enums.h"
#include "utils/result.h"

namespace velto::commands {

// The keyboard and text input simulator that delivery by paste and typing uses. Opaque here.
class InputSimulator {
 public:
  virtual ~InputSimulator() = default;
};

// Managed once `initialize_input_simulator` succeeds; never replaced.
struct InputSimulatorState {
  std::mutex mu;
  std::shared_ptr<InputSimulator> simulator;  // guarded by mu
};

// Managed once `initialize_shortcuts` has run.
struct ShortcutsInitialized {};

// The recording in progress, as the audio manager knows it.
class RecordingBindingSource {
 public:
  virtual ~RecordingBindingSource() = default;
  // The binding id of the recording in progress, or nothing when no recording runs.
  virtual std::optional<std::string> recording_binding_id() = 0;
};

// One shortcut input for the dictation coordinator.
struct CoordinatorInput {
  std::string binding_id;
  std::string hotkey;
  bool pressed = true;
  settings::ShortcutActivation activation = settings::ShortcutActivation::Toggle;
  uint64_t hold_threshold_ms = 0;
  bool synthetic = false;
};

class TranscriptionInputSink {
 public:
  virtual ~TranscriptionInputSink() = default;
  // Queues the input; never waits for the coordinator.
  virtual void post_input(CoordinatorInput input) = 0;
};

class AppServices {
 public:
  virtual ~AppServices() = default;

  // Windows, overlay and tray: scheduled on the main thread, never awaited; failures are logged
  // by the implementation.
  virtual void show_main_window() = 0;
  virtual void apply_window_theme(settings::Theme theme) = 0;
  virtual void update_overlay_position() = 0;
  virtual void set_overlay_enabled(bool enabled) = 0;
  virtual void refresh_tray() = 0;
  virtual void set_tray_visible(bool visible) = 0;

  // Shell and start-up.
  virtual void apply_autostart_setting(bool enabled) = 0;
  virtual void cancel_current_operation() = 0;
  virtual Result<std::filesystem::path> app_data_dir() = 0;  // error: "unknown path"
  virtual Result<std::filesystem::path> log_dir() = 0;       // error: "unknown path"
  virtual bool is_portable() = 0;
  virtual Status open_path(const std::filesystem::path& path) = 0;
  // Shows a folder in the file manager, and says so when the desktop's opener gives up on it
  // (which open_path cannot tell). May block for a moment: for asynchronous commands only.
  virtual Status open_folder(const std::filesystem::path& path) { return open_path(path); }
  virtual int is_apple_intelligence_available() = 0;
  virtual Result<std::shared_ptr<InputSimulator>> create_input_simulator() = 0;
  // Whether this machine has an internal battery; an error when the probe cannot run.
  virtual Result<bool> has_internal_battery() = 0;

  // Global shortcuts.
  virtual Status init_nodra_keys_shortcuts() = 0;
  virtual void init_shell_shortcuts() = 0;
  virtual void reconcile_secure_input_fallback() = 0;
};

class LinuxAppServices : public AppServices {
 public:
  void show_main_window() override;
  void apply_window_theme(settings::Theme theme) override;
  void update_overlay_position() override;
  void set_overlay_enabled(bool enabled) override;
  void refresh_tray() override;
  void set_tray_visible(bool visible) override;
  void apply_autostart_setting(bool enabled) override;
  void cancel_current_operation() override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> log_dir() override;
  bool is_portable() override;
  Status open_path(const std::filesystem::path& path) override;
  Status open_folder(const std::filesystem::path& path) override;
  int is_apple_intelligence_available() override;
  Result<std::shared_ptr<InputSimulator>> create_input_simulator() override;
  Result<bool> has_internal_battery() override;
  Status init_nodra_keys_shortcuts() override;
  void init_shell_shortcuts() override;
  void reconcile_secure_input_fallback() override;
};

// The registered services, or the process-wide LinuxAppServices.
AppServices& services_of(AppContext& app);

// Whether the recording overlay receives levels and text (off when its style is none).
bool overlay_enabled();
void set_overlay_enabled_flag(bool enabled);

}  // namespace velto::commands
