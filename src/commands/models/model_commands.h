#pragma once
// The model commands: listing and inspecting models, choosing the active one, the load status
// and the idle-unload policy, downloading, cancelling, deleting and rescanning model files, and
// where speech recognition computes (the engine's and the ONNX pipelines' accelerators, the GPU
// device and the list of choices).

#include <string>

#include "commands/command_list.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"

namespace velto::commands {

// The model switch of set_active_model and of the tray's model menu. Refused with "Model load
// already in progress", "Model not found: {}" or "Model not downloaded: {}"; otherwise stores the
// selection (and completes onboarding) and loads the model, unless the unload policy is
// "immediately", which only announces "selection_changed". A failed load puts the previous
// selection and onboarding flag back and returns the load's error. Blocks for the whole load.
Status switch_active_model(models::ModelManager& models, transcription::TranscriptionManager& transcription,
                           const std::string& model_id);

Status register_model_commands(CommandList& list);
Status register_accelerator_commands(CommandList& list);

}  // namespace velto::commands
