#pragma once
// What start-up does with the command interface: build the one command list, make the
// dispatcher from it and mount the typed events, before any window loads its page.
//
//   auto app = std::make_shared<commands::AppContext>();
//   app->emitter = shell_emitter;
//   app->state.manage<commands::AppServices>(desktop_services);  // optional on Linux
//   auto iface = commands::setup_command_interface(app).value();
//   // for every front-end call: commands::deliver_call(*iface.dispatcher, std::move(call));

#include <memory>

#include "commands/dispatcher.h"

namespace velto::commands {

struct CommandInterface {
  std::shared_ptr<AppContext> app;
  std::shared_ptr<Dispatcher> dispatcher;
};

// Fails only on a programming error in the command list.
Result<CommandInterface> setup_command_interface(std::shared_ptr<AppContext> app);

}  // namespace velto::commands
