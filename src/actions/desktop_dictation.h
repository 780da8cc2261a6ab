#pragma once
// The desktop run's dictation: the coordinator thread, the transcription manager over the model
// registry, the sound server's microphone, delivery into the X display, the language-model
// client, the history and the shared runtime. Without a sound server a start ends in
// "recording-error" ("No input device found"); without an X display nothing is delivered (the
// history still keeps the text). Delivery goes through the dictation guard, which looks at the
// active window and the accessibility bus. Without windows (set_ui), overlay and tray calls do
// nothing, and a text meant for the dictation card is left on the clipboard.

#include <filesystem>
#include <memory>

#include "actions/dictation_app.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/model_catalog.h"
#include "utils/result.h"

namespace velto::clipboard {
class ClipboardKeeper;
}

namespace velto::actions {

struct DesktopPaths {
  std::filesystem::path resources;  // holds "resources/"
  std::filesystem::path data;       // the application data folder
};

// The dictation's parts, built one step at a time by the core initialiser. The coordinator may
// start before the managers exist: it reads them only when an input arrives. Main thread.
class DesktopDictation {
 public:
  // `events` reaches the front end; null drops events.
  DesktopDictation(DesktopPaths paths, std::shared_ptr<shell::EventEmitter> events);
  std::shared_ptr<DictationApp> app() const { return app_; }
  // The overlay, card and tray of the desktop run, and the recorder's level display; before the
  // recording manager is built.
  void set_ui(std::shared_ptr<DictationUi> ui, std::function<void(float)> mic_level);
  // The model registry; null until built, or when it could not be.
  std::shared_ptr<models::ModelManager> model_manager() const { return registry_; }
  // The data folder's clipboard keeper (started once something needs it), which the run's other
  // clipboard users share.
  std::shared_ptr<clipboard::ClipboardKeeper> clipboard_keeper() const { return keeper_; }

  Status build_model_manager();  // the data folder's model registry; an error leaves no models
  void build_transcription_manager();
  // The sound server's microphone (without one, dictations end in "No input device found").
  // With `always_on` the microphone opens now, and an error says it did not.
  Status build_recording_manager(bool always_on);
  Status build_history_manager();
  // Paste into the X display behind the dictation guard, the readiness wait, the language-model
  // client.
  void build_delivery();
  void start_coordinator();

 private:
  DesktopPaths paths_;
  std::shared_ptr<DictationApp> app_;
  std::shared_ptr<transcription::ModelCatalog> models_;
  std::shared_ptr<models::ModelManager> registry_;
  std::shared_ptr<clipboard::ClipboardKeeper> keeper_;
};

// Builds every part and starts the coordinator thread, logging what is unavailable. Call once.
// Fails with "Failed to initialize history manager: <reason>" when the history database cannot
// be opened or migrated (the file is left as it was): start-up cannot go on then.
Result<std::shared_ptr<DictationApp>> start_desktop_dictation(const DesktopPaths& paths);

}  // namespace velto::actions
