/*
 * Builds the command list before touching the app, so a list error is returned with no typed
 * events mounted.
 */
#include "commands/table/command_interface.h"

#include "commands/bindings/events.h"
#include "commands/table/command_table.h"

namespace velto::commands {

Result<CommandInterface> setup_command_interface(std::shared_ptr<AppContext> app) {
  auto list = build_command_list();
  if (!list.ok()) return std::move(list).take_error();
  mount_typed_events(*app);
  return CommandInterface{app, std::make_shared<Dispatcher>(*list)};
}

}  // namespace velto::commands
