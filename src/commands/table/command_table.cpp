#include "commands/table/command_table.h"

#include "commands/app/app_commands.h"

namespace velto::commands {

Result<std::shared_ptr<CommandList>> build_command_list() {
  auto list = std::make_shared<CommandList>();
  for (auto group : {register_app_commands, register_setting_commands, register_history_commands,
                     register_secure_input_commands})
    if (Status s = group(*list); !s.ok()) return make_error("building the command list: " + s.error());
  return list;
}

}  // namespace velto::commands
