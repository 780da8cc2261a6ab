#pragma once
// The desktop run's dictation: the coordinator thread, the transcription manager over the model
// registry, the history and the shared runtime. Capture, windows and delivery are reached through
// the interfaces of dictation_app.h; until the start-up wires the sound system's audio manager in
// (RecordingManagerAudio) the desktop run has no microphone, so a start with a usable model ends
// in "recording-error" ("No input device found").

#include <memory>

#include "actions/dictation_app.h"

namespace velto::actions {

// Builds the application's dictation and starts its coordinator thread. Call once.
std::shared_ptr<DictationApp> start_desktop_dictation();

}  // namespace velto::actions
