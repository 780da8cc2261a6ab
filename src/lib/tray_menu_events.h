#pragma once
// The tray menu's handler: each chosen item's id becomes its action. Runs on the main thread;
// failures are logged and the menu stays usable.

#include <string>

#include "tray/tray_actions.h"

namespace velto::desktop {

void handle_tray_menu_event(const tray::TrayActionContext& ctx, const std::string& id);

// The model submenu's choice, on its own thread: switch, log, refresh the tray.
void switch_model_from_tray(const tray::TrayActionContext& ctx, const std::string& model_id);

}  // namespace velto::desktop
