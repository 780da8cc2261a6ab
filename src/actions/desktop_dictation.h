#pragma once
// The desktop run's dictation: the coordinator thread, the transcription manager over the model
// registry, the sound server's microphone, delivery into the X display, the language-model
// client, the history and the shared runtime. Without a sound server a start ends in
// "recording-error" ("No input device found"); without an X display nothing is delivered (the
// history still keeps the text). There are no windows: overlay and tray calls do nothing.

#include <filesystem>
#include <memory>

#include "actions/dictation_app.h"

namespace velto::actions {

struct DesktopPaths {
  std::filesystem::path resources;  // holds "resources/"
  std::filesystem::path data;       // the application data folder
};

// Builds the application's dictation and starts its coordinator thread. Call once. Fails with
// "Failed to initialize history manager: <reason>" when the history database cannot be opened
// or migrated (the file is left as it was); start-up cannot go on then.
Result<std::shared_ptr<DictationApp>> start_desktop_dictation(const DesktopPaths& paths);

}  // namespace velto::actions
