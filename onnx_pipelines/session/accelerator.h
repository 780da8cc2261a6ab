#pragma once
// The process-wide accelerator choice, read once by every session build. The transcription
// manager copies the `ort_accelerator` setting here unchanged, so the order of the values must
// stay that of the settings enumeration.

#include <cstdint>
#include <string_view>

namespace orvane {

enum class OrtAccelerator : uint8_t { Auto = 0, Cpu = 1, Cuda = 2, DirectMl = 3, Rocm = 4 };

// Any thread may call these; a session reads the value once when it is built.
void set_ort_accelerator(OrtAccelerator accelerator);
OrtAccelerator ort_accelerator();

// Converts the settings value (same order) without knowing the settings type.
OrtAccelerator ort_accelerator_from_index(uint8_t index);

}  // namespace orvane
