/*
 * Supplies the default wall clock of the application context and the two texts a call is rejected
 * with when extracting a payload argument or a managed object fails.
 */
#include "commands/command.h"

#include <chrono>

namespace velto::commands {

int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `inner` may name the command again, as the missing-key text does.
std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string not_managed_text(const std::string& key, const std::string& command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

}  // namespace velto::commands
