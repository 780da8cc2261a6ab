#include "commands/command.h"

namespace velto::commands {

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string not_managed_text(const std::string& key, const std::string& command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

}  // namespace velto::commands
