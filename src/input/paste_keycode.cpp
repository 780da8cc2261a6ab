#include "input/paste_keycode.h"

#include "logging/log.h"

namespace velto::input {
namespace {
constexpr const char* kTarget = "nodra_app_lib::input::macos";
}

uint16_t resolve_cmd_v_keycode(platform::input::InputSimulator& simulator) {
  if (auto code = simulator.key_code_for_char(U'v')) {
    log::debug(kTarget, "Resolved Cmd+V for the active macOS layout to keycode {}", *code);
    return *code;
  }
  log::warn(kTarget, "Could not resolve Cmd+V for the active macOS layout ({}); using ANSI V keycode {}",
            "could not map Cmd+V in the current macOS keyboard layout", kAnsiVKeyCode);
  return kAnsiVKeyCode;
}

}  // namespace velto::input
