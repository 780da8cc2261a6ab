#pragma once
// The application's command list: every group registers its commands here, and the dispatcher
// and the bindings description are both made from the result. A group whose subsystem is
// built adds one `register_*_commands` call to `build_command_list`.

#include <memory>

#include "commands/command_list.h"

namespace velto::commands {

Status register_history_commands(CommandList& list);

// All registered groups. Fails only on a programming error (a name registered twice, or one
// outside the front-end contract).
Result<std::shared_ptr<CommandList>> build_command_list();

}  // namespace velto::commands
