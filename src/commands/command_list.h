#pragma once
// The one ordered command list: each module adds its commands, and both the dispatcher and the
// bindings description are made from the list. Built once at start-up, read-only afterwards.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/command.h"

namespace velto::commands {

inline constexpr size_t kCommandCount = 168;

// Every command of the front-end contract, in description order.
const std::array<std::string_view, kCommandCount>& command_order();
// 0-based position in the description order, or nothing for a name outside the contract.
std::optional<size_t> command_position(std::string_view name);

class CommandList {
 public:
  // Adds a command. A second command of the same name, or a name outside the contract, is a
  // programming error: it is refused with a message naming it.
  Status add(CommandDefinition command);

  // The commands in description order.
  std::vector<const CommandDefinition*> ordered() const;
  const CommandDefinition* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }

 private:
  std::vector<CommandDefinition> commands_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace velto::commands
