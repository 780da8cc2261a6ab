#pragma once
// The desktop run's microphone: the sound server's capture through the application's audio
// manager, with the chimes and the live preview's sink.

#include <filesystem>
#include <memory>

#include "actions/dictation_app.h"

namespace velto::actions {

// Connects to the sound server; null (and logged) when none answers. `resource_dir` holds
// "resources/" (the Silero model, the chimes). The app's transcription, events and coordinator
// are read when needed, so the app may still be under construction.
std::shared_ptr<DictationAudio> open_desktop_microphone(std::weak_ptr<DictationApp> app,
                                                        std::filesystem::path resource_dir,
                                                        std::filesystem::path data_dir);

}  // namespace velto::actions
