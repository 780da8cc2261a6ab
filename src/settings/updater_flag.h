#pragma once
// NODRA_DISABLE_UPDATER: locks update checks off for the life of the process.

#include <optional>
#include <string>

namespace velto::settings {

// The rule on one value of the variable (nothing = unset): false when unset, not UTF-8, empty
// after trimming Unicode white space, or (ASCII lower-cased) "0", "no", "off" or "false";
// true otherwise.
bool read_disable_updater_flag(const std::optional<std::string>& value);

// The variable's verdict, read once on first use and kept for the life of the process.
bool updater_disabled();
inline bool updates_disabled_by_environment() { return updater_disabled(); }

}  // namespace velto::settings
