#pragma once
// The application commands (settings snapshot and defaults, folders, log level, update check,
// main window, cancel and finish, the two one-time initialisers and three probes) and the
// setting-change commands. Both groups are synchronous.

#include <string>
#include <string_view>

#include "commands/command_list.h"

namespace velto::commands {

Status register_app_commands(CommandList& list);
Status register_setting_commands(CommandList& list);

}  // namespace velto::commands
