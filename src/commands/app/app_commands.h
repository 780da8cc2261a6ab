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

// A path as text: bytes that are not valid UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velto::commands
