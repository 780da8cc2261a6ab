#pragma once
// Whether the machine runs on an internal battery, from the kernel's power-supply class.

#include <filesystem>

#include "utils/result.h"

namespace velto::power {

// True when some supply under `root` has type "Battery" and a "System" scope (or none): a
// laptop's own battery, not a wireless mouse's. A missing `root` means no supplies (false);
// a folder that cannot be listed is an error with the system's text.
Result<bool> has_internal_battery(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace velto::power
