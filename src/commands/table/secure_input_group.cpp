// The keyboard-grab watch on the dispatcher: its status, and the keyboard diagnostic.
#include "commands/bindings/secure_input_types.h"
#include "commands/table/command_table.h"
#include "secure_input/keyboard_diagnostic.h"

namespace velto::commands {

Status register_secure_input_commands(CommandList& list) {
  using secure_input::SecureInputService;
  using Service = std::shared_ptr<SecureInputService>;
  const auto service = managed<SecureInputService>("secureInputState");
  std::vector<CommandDefinition> c;
  c.push_back(make_command(
      "get_secure_input_status", Mode::Sync, "",
      [](AppContext&, Service s) { return secure_input::build_secure_input_status(*s->context); }, service));
  // Asynchronous: the measurement holds a runtime worker for its whole length.
  c.push_back(make_command(
      "run_keyboard_diagnostic", Mode::Async, "",
      [](AppContext&, Service s, std::optional<uint32_t> duration_secs) {
        return secure_input::run_keyboard_diagnostic(*s->context, s->listeners, duration_secs);
      },
      service, arg<std::optional<uint32_t>>("duration_secs")));
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
