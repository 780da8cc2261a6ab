#pragma once
#include <string_view>

namespace velto {

// Gives the calling thread its OS name. Linux keeps at most 15 bytes, so longer names are cut
// there (on a UTF-8 boundary); logs keep the full name. A failure is ignored: naming never
// stops a thread from running.
void set_current_thread_name(std::string_view name);

// The name as the OS will hold it: at most 15 bytes, never splitting a UTF-8 sequence.
std::string_view os_thread_name(std::string_view name);

}  // namespace velto
