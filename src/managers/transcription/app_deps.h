#pragma once
// The transcription manager as the application wires it: the model registry, the process-wide
// settings, the in-process ONNX families, the transcript filters and the live text's language
// and Chinese-script handling. Shared by the desktop dictation and headless mode, so a file
// transcribed headlessly takes the same path as a dictation.

#include <memory>

#include "managers/transcription/transcription_manager.h"

namespace velto::transcription {

// Everything but the audio manager's recording flag, which only a dictation has, and the voice
// gate for long files: a dictation's recording passed the gate as it was recorded (and one made
// with the gate off is taken as the user recorded it), so only silence is left out of it.
ManagerDeps application_manager_deps(std::shared_ptr<ModelCatalog> models, std::shared_ptr<shell::EventEmitter> events);

// The voice gate a file given to be transcribed is cut by, which has passed none: the user's
// (`vad_enabled`, `vad_backend`), Silero's model read from `resource_dir`. Without it only
// silence is left out of the file's pieces.
VoiceDetectorFactory file_voice_gate(std::filesystem::path resource_dir);

}  // namespace velto::transcription
