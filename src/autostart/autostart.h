#pragma once
// Keeps the login item in step with the `autostart_enabled` setting: at start-up with the stored
// value and after every change of the setting. On Linux the login item is the shell's XDG
// autostart entry. Failures are logged, never returned: the setting stays as saved.

#include "platform/shell/autostart_entry.h"

namespace velto::autostart {

inline constexpr const char* kLogTarget = "nodra_app_lib::autostart";

void apply_autostart_setting(shell::AutostartEntry& entry, bool enabled);

}  // namespace velto::autostart
