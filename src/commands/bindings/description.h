#pragma once
// The bindings description: every command of the list in description order, the named types
// they and the events mention, and the three typed events. Built once at start-up from the same
// command list as the dispatcher.

#include <string>
#include <vector>

#include "commands/bindings/events.h"
#include "commands/command_list.h"
#include "commands/type_expr.h"

namespace velto::commands {

struct BindingsDescription {
  std::vector<CommandDescription> commands;  // description order
  TypeRegistry types;
  std::vector<EventDescription> events;  // event-name order
};

BindingsDescription build_bindings(const CommandList& commands);

// The front end's typed client: a TypeScript module with one type per named type, a
// `createCommands(invoke)` factory with one function per command (camelCase name and argument
// keys), and a `createEvents(listen)` factory with one listener per typed event.
std::string generate_typescript(const BindingsDescription& description);

}  // namespace velto::commands
