#pragma once
// The parakeet family's label in the engine's log.
// One definition for all of the module's sources, included by them only.

#include "engine/models/parakeet/names.h"

namespace transcribe::parakeet {

constexpr const char* kLabel = names::kArchitecture;

}  // namespace transcribe::parakeet
