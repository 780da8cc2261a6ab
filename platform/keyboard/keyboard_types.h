#pragma once
// What the keyboard services of the X display speak: physical keys as Linux evdev codes (the X
// keycode minus 8, the same on every layout), the eight sided modifier keys as bits of a held
// set, and the four modifier groups as the X server's state reports them.

#include <compare>
#include <cstdint>

namespace velto::platform::keyboard {

// One bit per sided modifier key.
enum ModifierKey : uint8_t {
  kLeftCtrl = 1 << 0,
  kRightCtrl = 1 << 1,
  kLeftShift = 1 << 2,
  kRightShift = 1 << 3,
  kLeftAlt = 1 << 4,
  kRightAlt = 1 << 5,
  kLeftSuper = 1 << 6,
  kRightSuper = 1 << 7,
};
// The evdev codes of those keys, in bit order.
inline constexpr uint16_t kModifierKeyEvdev[8] = {29, 97, 42, 54, 56, 100, 125, 126};

// Modifier groups without sides: what the server's modifier state can tell.
enum ModifierGroup : uint8_t {
  kCtrlGroup = 1 << 0,
  kShiftGroup = 1 << 1,
  kAltGroup = 1 << 2,
  kSuperGroup = 1 << 3,
};

// A key combination to grab: a non-modifier key while exactly these modifier keys are down.
struct KeyGrab {
  uint16_t key = 0;  // evdev code
  uint8_t held = 0;  // ModifierKey bits
  friend auto operator<=>(const KeyGrab&, const KeyGrab&) = default;
};

}  // namespace velto::platform::keyboard
