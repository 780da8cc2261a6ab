#pragma once
// The in-process ONNX families behind the transcription manager's engine interface: builds the
// family's model from its folder (with the current accelerator choice) and runs it.

#include "managers/transcription/model_catalog.h"

namespace velto::transcription {

// The builder the application hands the manager; a family whose pipeline this build lacks fails
// with that family's load failure text.
EngineBuilder onnx_engine_builder();

}  // namespace velto::transcription
