#pragma once
// The parakeet family's label in the engine's log.
// One definition for all of the module's sources, included by them only.

namespace transcribe::parakeet {

constexpr const char* kLabel = "parakeet";

}  // namespace transcribe::parakeet
