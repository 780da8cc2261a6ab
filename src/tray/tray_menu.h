#pragma once
// The tray icon's menu, built from a snapshot in the user's language: the version, the Secure
// Input warning, coming meetings and past notes, the notetaker's start or stop, the last
// transcript, the model choice, settings, the update check and quit.

#include <string>

#include "platform/shell/tray_menu.h"
#include "tray/tray_snapshot.h"
#include "utils/result.h"

namespace velto::tray {

inline constexpr const char* kVersionLabel = "Velto v0.1.6";

struct BuiltTrayMenu {
  shell::TrayMenu menu;
  std::string tooltip;
};

// `updates_disabled` leaves the update item out (updates switched off for the process). An error
// is the first menu operation that failed; nothing of a half-built menu is returned.
Result<BuiltTrayMenu> build_tray_menu(const TrayMenuState& state, bool updates_disabled);

}  // namespace velto::tray
