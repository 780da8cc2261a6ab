#pragma once
// The application's own core steps: the dictation's managers over the sound server, the X
// display and the data folder, the signal listener, and their registration as managed state.

#include <memory>
#include <mutex>

#include "actions/desktop_dictation.h"
#include "commands/call.h"
#include "lib/desktop_notetaker.h"
#include "lib/desktop_shell.h"
#include "platform/clipboard/clipboard_service.h"
#include "secure_input/secure_input.h"
#include "shortcut/shortcut_app.h"
#include "signal_handle/signal_listener.h"
#include "tray/tray_snapshot.h"

namespace velto::desktop {

class DesktopCore final : public CoreSteps {
 public:
  DesktopCore(actions::DesktopPaths paths, std::shared_ptr<commands::AppContext> context);

  Status model_manager() override;
  Status transcription_manager() override;
  Status recording_manager(bool always_on) override;
  void use_microphone_on_demand() override {}
  Status history_manager() override;
  void apply_ort_accelerator() override;
  void register_managers() override;
  Status notetaker() override;
  Status signals() override;
  void preload_chimes() override;
  void start_coordinator() override;
  bool post_toggle(const std::string& binding_id, const std::string& source) override;
  void cancel_current_operation() override;
  void warm_up_compute_devices() override;

  std::shared_ptr<actions::DictationApp> app() const { return dictation_.app(); }
  // The windows the dictation shows and the recorder's level display; before the core steps.
  void set_ui(std::shared_ptr<actions::DictationUi> ui, std::function<void(float)> mic_level) {
    dictation_.set_ui(std::move(ui), std::move(mic_level));
  }

  // What the tray reads and does. Any thread; each answers "nothing" before its manager exists.
  std::vector<tray::ModelChoice> available_models() const;
  bool model_loaded() const;
  // Shortcuts hampered by another program's keyboard grab (the tray's Secure Input rule).
  bool secure_input_warning() const;
  // The shortcuts another program grabs, as their keys read ("Alt+Space").
  std::vector<std::string> held_shortcuts() const;
  Result<std::optional<history::HistoryEntry>> latest_entry() const;
  // Selects a downloaded model and loads it: "Model load already in progress", "Model not
  // found: {}", "Model not downloaded: {}", or the load's error (the selection is then restored).
  Status switch_active_model(const std::string& model_id);
  void release_model();
  // The notetaker as the tray reads and drives it; it answers "no notetaker" until the core
  // initialiser has started one.
  std::shared_ptr<TrayNotetakerLink> tray_notetaker() const { return tray_notetaker_; }
  void paste_text(std::string text, std::function<void(Status)> done);

  // The notetaker's windows, and the window modules' link that is handed the notetaker once it
  // runs; set before the core initialiser runs (logged requests otherwise).
  void set_notetaker_windows(std::shared_ptr<notetaker::NotetakerWindows> windows,
                             std::shared_ptr<NotetakerWindowLink> link = nullptr) {
    notetaker_windows_ = std::move(windows);
    notetaker_link_ = std::move(link);
  }

  // The keyboard-grab watch's monitor thread, once (the setup step's monitor hook). It runs until
  // the core is destroyed.
  void start_secure_input_monitor();

  // The orderly end of the run (SIGTERM, Quit, a restart): a dictation in progress is kept to be
  // transcribed again, the speakers a mute silenced come back, and the notetaker stops (a
  // recording is kept for the next launch) and closes notes.db. Main thread, once the event loop
  // has ended.
  void shut_down();
  // At that end, what another clipboard user of the run (the pages' and the tray's copying)
  // holds on the clipboard outlives it as the dictation's does. Main thread, after shut_down.
  void keep_clipboard_at_exit(std::shared_ptr<platform::clipboard::ClipboardService> clipboard);

 private:
  std::shared_ptr<shortcut::ShortcutApp> shortcuts_;
  std::shared_ptr<secure_input::SecureInputContext> secure_input_;
  std::mutex monitor_mu_;
  std::unique_ptr<secure_input::SecureInputMonitor> monitor_;  // guarded by monitor_mu_
  actions::DesktopDictation dictation_;
  std::shared_ptr<commands::AppContext> context_;
  std::shared_ptr<signal_handle::SignalListener> signals_;
  std::filesystem::path data_dir_;
  std::shared_ptr<notetaker::NotetakerWindows> notetaker_windows_;
  std::shared_ptr<NotetakerWindowLink> notetaker_link_;
  std::unique_ptr<notetaker::NotetakerService> notetaker_;
  std::shared_ptr<TrayNotetakerLink> tray_notetaker_ = std::make_shared<TrayNotetakerLink>();
};

}  // namespace velto::desktop
