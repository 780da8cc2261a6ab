/*
 * Builds a table from name to command once, then runs a call on the calling thread or as a runtime
 * task, with the same exception guard around both. A name missing from the table comes back as
 * false, which `deliver_call` turns into a rejection.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace velto::commands {
namespace {

constexpr const char* kTarget = "nodra_app_lib::commands";

// A body that throws still answers its call.
void run_guarded(const CommandDefinition& command, CommandCall& call) {
  try {
    command.run(call);
  } catch (const std::exception& e) {
    log::error(kTarget, "command {} failed: {}", command.name, e.what());
    // Has no effect if the body had already answered, since the channel takes one answer.
    call.reply->reject(e.what());
  }
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<const CommandList> commands, AsyncRuntime* runtime)
    : commands_(std::move(commands)), runtime_(runtime ? runtime : &shared_runtime()) {
  // Keys and pointers refer into the list, which `commands_` keeps alive.
  for (const CommandDefinition* c : commands_->ordered()) routes_.emplace(c->name, c);
}

bool Dispatcher::invoke_handler(CommandCall call) {
  auto it = routes_.find(std::string_view(call.name));
  if (it == routes_.end()) return false;
  const CommandDefinition* command = it->second;
  // With an empty sink the command still runs and its answer is dropped.
  if (!call.reply) call.reply = std::make_shared<ReplyChannel>(nullptr);
  if (!call.app) call.app = std::make_shared<AppContext>();
  if (!command->async) {
    run_guarded(*command, call);
    return true;
  }
  // The task owns the call but only points at the command, so the list must outlive it.
  runtime_->spawn([command, call = std::move(call)]() mutable { run_guarded(*command, call); });
  return true;
}

std::vector<std::string> Dispatcher::command_names() const {
  std::vector<std::string> out;
  for (const CommandDefinition* c : commands_->ordered()) out.push_back(c->name);
  return out;
}

void deliver_call(Dispatcher& dispatcher, CommandCall call) {
  // Kept aside because the call is moved away before the outcome is known.
  auto reply = call.reply;
  const std::string name = call.name;
  if (!dispatcher.invoke_handler(std::move(call)) && reply) reply->reject(fmt::format("Command {} not found", name));
}

}  // namespace velto::commands
