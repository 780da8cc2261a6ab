/*
 * Asks the simulator which key types a lowercase "v" in the active layout and falls back to a
 * fixed code, logging either outcome, so callers get a usable number without error handling.
 */
#include "input/paste_keycode.h"

#include "logging/log.h"

namespace velto::input {
namespace {
constexpr const char* kTarget = "nodra_app_lib::input";
}

uint16_t resolve_cmd_v_keycode(platform::input::InputSimulator& simulator) {
  if (auto code = simulator.key_code_for_char(U'v')) {
    log::debug(kTarget, "Resolved the paste chord's V for the active keyboard layout to keycode {}", *code);
    return *code;
  }
  log::warn(kTarget,
            "Could not find the paste chord's V in the active keyboard layout; using the US layout's keycode {}",
            kAnsiVKeyCode);
  return kAnsiVKeyCode;
}

}  // namespace velto::input
