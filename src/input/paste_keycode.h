#pragma once
// The key code that types "v" in the active keyboard layout, for the paste chords.

#include <cstdint>

#include "platform/input/input_simulator.h"

namespace velto::input {

// The X key code of the V key on a standard (evdev) keyboard.
inline constexpr uint16_t kAnsiVKeyCode = 55;

// Never fails: a layout without a plain "v" key falls back to kAnsiVKeyCode with a warning.
uint16_t resolve_cmd_v_keycode(platform::input::InputSimulator& simulator);

}  // namespace velto::input
