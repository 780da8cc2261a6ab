/*
 * Keeps the registered commands in the order they were added, with a name index beside them, and
 * sorts by contract position only when asked. Adding checks the name against the contract first,
 * and the sort relies on that.
 */
#include "commands/command_list.h"

#include <algorithm>

namespace velto::commands {

std::optional<size_t> command_position(std::string_view name) {
  // Built on the first call and then only read; the keys are views into the array behind
  // `command_order()`.
  static const std::unordered_map<std::string_view, size_t> positions = [] {
    std::unordered_map<std::string_view, size_t> m;
    const auto& order = command_order();
    for (size_t i = 0; i < order.size(); ++i) m.emplace(order[i], i);
    return m;
  }();
  auto it = positions.find(name);
  if (it == positions.end()) return std::nullopt;
  return it->second;
}

Status CommandList::add(CommandDefinition command) {
  if (!command_position(command.name)) return make_error("unknown command name: " + command.name);
  if (index_.count(command.name)) return make_error("command registered twice: " + command.name);
  // Taken before the push, the size is the new command's position.
  index_.emplace(command.name, commands_.size());
  commands_.push_back(std::move(command));
  return {};
}

std::vector<const CommandDefinition*> CommandList::ordered() const {
  std::vector<const CommandDefinition*> out;
  out.reserve(commands_.size());
  // These pointers go into the vector, so a later `add` may invalidate them.
  for (const auto& c : commands_) out.push_back(&c);
  std::sort(out.begin(), out.end(), [](const CommandDefinition* a, const CommandDefinition* b) {
    // Both positions exist, since `add` refuses a name without one.
    return *command_position(a->name) < *command_position(b->name);
  });
  return out;
}

const CommandDefinition* CommandList::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &commands_[it->second];
}

}  // namespace velto::commands
