#pragma once
// The engine's TRANSCRIBE_* switches. Both read the environment on every call.

namespace transcribe {

// The value, or null when unset or empty.
const char* getenv_nonempty(const char* name);

// Set, non-empty and not starting with '0' ("0", "00", "0abc" are off; "false" is on).
bool env_flag(const char* name);

}  // namespace transcribe
