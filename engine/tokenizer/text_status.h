// Status values returned by the tokenizer and the prompting helpers. They are the numeric
// codes of the engine interface's transcribe_status, so a caller at the interface can return
// them unchanged.
#pragma once

#include <cstdint>

namespace transcribe {

using text_status = int32_t;

inline constexpr text_status kTextOk = 0;
inline constexpr text_status kTextInvalidArgument = 1;
inline constexpr text_status kTextNotImplemented = 2;
inline constexpr text_status kTextGgufLoadError = 4;

}  // namespace transcribe
