#pragma once
// The application's single command dispatcher. It routes a call by its exact name to the
// command's handler: a synchronous command is answered before `invoke_handler` returns, an
// asynchronous one is moved into a task on the asynchronous runtime. An unknown name is left
// unanswered for the shell, which rejects it with "Command {} not found".
// Any thread may call; routing takes no lock and allocates nothing.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/async_runtime.h"
#include "commands/call.h"
#include "commands/command_list.h"

namespace velto::commands {

class Dispatcher {
 public:
  // `runtime` must outlive the dispatcher; by default the shared runtime.
  explicit Dispatcher(std::shared_ptr<const CommandList> commands, AsyncRuntime* runtime = nullptr);

  // True when a command of that name exists (the call is then answered by the command); false
  // otherwise, the call released unanswered.
  bool invoke_handler(CommandCall call);

  // The routed names, in description order.
  std::vector<std::string> command_names() const;
  const CommandList& commands() const { return *commands_; }

 private:
  std::shared_ptr<const CommandList> commands_;
  AsyncRuntime* runtime_;
  std::unordered_map<std::string_view, const CommandDefinition*> routes_;
};

// What the shell does with a call: hand it to the dispatcher, and reject it with
// "Command {} not found" when no command took it.
void deliver_call(Dispatcher& dispatcher, CommandCall call);

}  // namespace velto::commands
