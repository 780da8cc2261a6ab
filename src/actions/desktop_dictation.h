#pragma once
// The desktop run's dictation: the coordinator thread, the transcription manager, the history
// and the shared runtime, wired to the services this build has. Capture, the model catalogue,
// windows and delivery are reached through the interfaces of dictation_app.h; until their modules
// are wired in here, the desktop run has no microphone and no models, so a dictation start is
// refused with the usual "no model" warning.

#include <memory>

#include "actions/dictation_app.h"

namespace velto::actions {

// Builds the application's dictation and starts its coordinator thread. Call once.
std::shared_ptr<DictationApp> start_desktop_dictation();

}  // namespace velto::actions
