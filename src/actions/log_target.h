#pragma once
// The log target of the actions' recording steps, which log as the audio manager.
// One definition for all of the module's sources, included by them only.

namespace velto::actions {

constexpr const char* kAudioTarget = "nodra_app_lib::managers::audio";

}  // namespace velto::actions
