// Status values of the audio front ends: the numeric codes of the engine interface's
// transcribe_status, so callers can pass them through unchanged.
#pragma once

#include <cstdint>

namespace transcribe {

inline constexpr int32_t kFrontendOk = 0;
inline constexpr int32_t kFrontendInvalidArgument = 1;

}  // namespace transcribe
