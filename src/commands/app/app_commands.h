#pragma once
// The application commands (settings snapshot and defaults, folders, log level, update check,
// main window, cancel and finish, the two one-time initialisers, three probes and the
// performance snapshot), the setting-change commands, the post-processing and word-list
// commands, the shortcut commands and the dictation card and overlay commands.

#include <string>
#include <string_view>

#include "commands/command_list.h"

namespace velto::commands {

Status register_app_commands(CommandList& list);
Status register_setting_commands(CommandList& list);
Status register_post_process_commands(CommandList& list);
Status register_shortcut_commands(CommandList& list);
Status register_window_commands(CommandList& list);

}  // namespace velto::commands
