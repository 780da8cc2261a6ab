#pragma once
// The transcription manager as the application wires it: the model registry, the process-wide
// settings, the in-process ONNX families, the transcript filters and the live text's language
// and Chinese-script handling. Shared by the desktop dictation and headless mode, so a file
// transcribed headlessly takes the same path as a dictation.

#include <memory>

#include "managers/transcription/transcription_manager.h"

namespace velto::transcription {

// Everything but the audio manager's recording flag, which only a dictation has. The voice gate
// that cuts long recordings is the user's (`vad_enabled`, `vad_backend`), Silero's model read
// from `resource_dir`; without it only silence is left out of their pieces.
ManagerDeps application_manager_deps(std::shared_ptr<ModelCatalog> models, std::shared_ptr<shell::EventEmitter> events,
                                     std::filesystem::path resource_dir = {});

}  // namespace velto::transcription
