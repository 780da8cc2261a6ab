/*
 * Enables or disables the given entry to match the setting and turns a failure into a warning.
 */
#include "autostart/autostart.h"

#include "logging/log.h"

namespace velto::autostart {

void apply_autostart_setting(shell::AutostartEntry& entry, bool enabled) {
  Status s = enabled ? entry.enable() : entry.disable();
  if (!s.ok()) log::warn(kLogTarget, "Failed to apply autostart setting (enabled={}): {}", enabled, s.error());
}

}  // namespace velto::autostart
