#pragma once
// UTF-8 checks shared by the wire format and the worker's log readers.

#include <string>
#include <string_view>

namespace velto::engine_supervisor {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velto::engine_supervisor
