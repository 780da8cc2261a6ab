#pragma once
// The live-notes panel's show, hide and toggle, and the widget's expand: the notetaker's window
// commands, on the shared notetaker of the managed state.

#include "commands/command_list.h"

namespace velto::commands {

Status register_notetaker_window_commands(CommandList& list);

}  // namespace velto::commands
