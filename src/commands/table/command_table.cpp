/*
 * Fills one shared command list by running the groups' register functions over it in the order
 * written. They have the same signature, which lets them stand in one braced list as function
 * pointers.
 */
#include "commands/table/command_table.h"

#include "commands/app/app_commands.h"
#include "commands/audio/audio_commands.h"
#include "commands/import/import_commands.h"
#include "commands/models/model_commands.h"
#include "commands/notetaker/notetaker_commands.h"
#include "commands/notetaker_windows/notetaker_window_commands.h"

namespace velto::commands {

Result<std::shared_ptr<CommandList>> build_command_list() {
  auto list = std::make_shared<CommandList>();
  // The first failing group ends the build: its error gets a prefix, and the partly filled list is
  // released instead of returned.
  for (auto group : {register_shortcut_commands, register_setting_commands, register_post_process_commands,
                     register_app_commands, register_window_commands, register_accelerator_commands,
                     register_model_commands, register_audio_commands, register_history_commands,
                     register_notetaker_commands, register_notes_commands, register_import_commands,
                     register_notetaker_window_commands})
    if (Status s = group(*list); !s.ok()) return make_error("building the command list: " + s.error());
  return list;
}

}  // namespace velto::commands
