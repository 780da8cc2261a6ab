#pragma once
// The hotkey model of the keyboard-hook library: side-aware modifier sets, the keys a hotkey can
// name, the text grammar bindings are stored in ("option+space", "ctrl_left+shift+a", "escape"),
// the two printed forms, the side-aware modifier comparison, and the maps from platform key codes
// to keys (macOS virtual key codes, and Linux evdev codes, where an X keycode is the evdev code
// plus 8, so a binding names the same physical key on every layout).
//
// On Linux, Command is the Super key and Option is Alt; fn never reaches the X server, so a
// hotkey with fn parses but is never held.
//
// Everything here is pure computation on values; any thread may call it. The library does not
// log: callers log its typed errors.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::nodra_keys {

// A set of nine flags; bits 9 to 31 are always zero. Each side of Command, Shift, Control and
// Option has its own flag. Read as a hotkey's modifiers, a group (both flags of one modifier)
// means: neither flag, must not be held; left only, the left key must be held; right only, the
// right key; both, either side. Read as what is held, a flag is set while that key is down.
struct Modifiers {
  uint32_t bits = 0;

  static constexpr uint32_t CMD_LEFT = 0x1;
  static constexpr uint32_t SHIFT_LEFT = 0x2;
  static constexpr uint32_t CTRL_LEFT = 0x4;
  static constexpr uint32_t OPT_LEFT = 0x8;
  static constexpr uint32_t FN = 0x10;
  static constexpr uint32_t CMD_RIGHT = 0x20;
  static constexpr uint32_t SHIFT_RIGHT = 0x40;
  static constexpr uint32_t CTRL_RIGHT = 0x80;
  static constexpr uint32_t OPT_RIGHT = 0x100;
  static constexpr uint32_t CMD = CMD_LEFT | CMD_RIGHT;
  static constexpr uint32_t SHIFT = SHIFT_LEFT | SHIFT_RIGHT;
  static constexpr uint32_t CTRL = CTRL_LEFT | CTRL_RIGHT;
  static constexpr uint32_t OPT = OPT_LEFT | OPT_RIGHT;
  static constexpr uint32_t ALL = CMD | SHIFT | CTRL | OPT | FN;

  constexpr Modifiers() = default;
  constexpr explicit Modifiers(uint32_t b) : bits(b & ALL) {}
  constexpr bool empty() const { return bits == 0; }
  constexpr bool contains(uint32_t flags) const { return (bits & flags) == flags; }
  constexpr bool intersects(uint32_t flags) const { return (bits & flags) != 0; }
  constexpr Modifiers operator|(Modifiers o) const { return Modifiers(bits | o.bits); }
  friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

// The sided groups in their printing order: Control, Option, Shift, Command.
struct ModifierGroup {
  uint32_t left;
  uint32_t right;
};
inline constexpr ModifierGroup kGroups[4] = {{Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT},
                                             {Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT},
                                             {Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT},
                                             {Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT}};

// The 126 non-modifier inputs, in their fixed order (0 to 125).
enum class Key : uint8_t {
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  PlayPause, Stop, PrevTrack, NextTrack,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause, Home, End, PageUp, PageDown,
  Left, Right, Up, Down,
  Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
  Grave, Section, Yen, JisUnderscore, Eisu, Kana,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus,
  KeypadEquals, KeypadComma,
  CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
  MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};
inline constexpr size_t kKeyCount = 126;

// The key's display name ("Space", "F5", "KeypadEnter", "MouseX1", "§").
std::string_view key_name(Key key);
// Every lowercase name `parse_hotkey` accepts for the key.
std::vector<std::string_view> key_accepted_names(Key key);
bool is_mouse_button(Key key);

// A modifier set plus at most one key; without a key it is modifier-only. Equal when both fields
// are equal flag for flag.
struct Hotkey {
  Modifiers modifiers;
  std::optional<Key> key;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

struct HotkeyHash {
  size_t operator()(const Hotkey& h) const {
    return (static_cast<size_t>(h.modifiers.bits) << 8) ^ (h.key ? static_cast<size_t>(*h.key) + 1 : 0);
  }
};

// Names one registration in a HotkeyManager: 0 for the first, never reused within one manager.
struct HotkeyId {
  uint32_t value = 0;
  friend auto operator<=>(const HotkeyId&, const HotkeyId&) = default;
};
// "HotkeyId(3)".
std::string debug_string(HotkeyId id);

struct HotkeyError {
  enum class Kind : uint8_t {
    AccessibilityNotGranted,
    EventTapCreation,  // payload: the reason
    NotFound,          // id
    AlreadyRegistered, // payload
    EmptyHotkey,
    InvalidFormat,     // payload
    UnknownKey,        // payload
    LockPoisoned,
  };
  Kind kind;
  std::string payload;
  HotkeyId id{};

  // The display form, e.g. "Unknown key: Foo".
  std::string message() const;
};

// A hotkey or the parser's error.
struct ParsedHotkey {
  std::optional<Hotkey> hotkey;
  std::optional<HotkeyError> error;
  bool ok() const { return hotkey.has_value(); }
};

// Reads the binding grammar: pieces split at "+", each trimmed of Unicode white space and
// lower-cased; empty pieces skipped; modifier names OR their flags together; exactly one other
// piece names the key. Errors: EmptyHotkey, InvalidFormat ("Multiple keys specified: ..."),
// UnknownKey (the piece as written).
ParsedHotkey parse_hotkey(std::string_view text);

// "Ctrl", "OptLeft", "ShiftRight", ..., joined with "+" in the order Control, Option, Shift,
// Command, Fn; empty for the empty set.
std::string display_string(Modifiers m);
// "(none)", "Space", "Opt", "CtrlLeft+Shift+A".
std::string display_string(const Hotkey& h);
// The debug forms used in log lines: "Modifiers(OPT | SHIFT_LEFT)",
// "Hotkey { modifiers: Modifiers(OPT), key: Some(Space) }".
std::string debug_string(Modifiers m);
std::string debug_string(const Hotkey& h);

// The storable lowercase text that parse_hotkey reads back: "option+shift_left+space".
std::string to_binding_string(const Hotkey& h);

// Whether what is `held` satisfies a hotkey's modifiers (see Modifiers); fn must agree exactly.
bool modifiers_match(Modifiers hotkey, Modifiers held);

// macOS virtual key code (0 to 176) to key; nothing for modifier keys and unmapped codes.
std::optional<Key> keycode_to_key(uint16_t code);

// Linux evdev key code to key, and back; nothing for modifier keys, mouse buttons and keys that
// no evdev code within the X server's range (8 to 255, minus 8) reaches.
std::optional<Key> evdev_to_key(uint16_t code);
std::optional<uint16_t> key_to_evdev(Key key);

// The evdev codes of the eight sided modifier keys, and the flag each one holds.
struct ModifierKeyCode {
  uint16_t evdev;
  uint32_t flag;
};
inline constexpr ModifierKeyCode kModifierKeys[8] = {
    {29, Modifiers::CTRL_LEFT},  {97, Modifiers::CTRL_RIGHT}, {42, Modifiers::SHIFT_LEFT},
    {54, Modifiers::SHIFT_RIGHT}, {56, Modifiers::OPT_LEFT},  {100, Modifiers::OPT_RIGHT},
    {125, Modifiers::CMD_LEFT},  {126, Modifiers::CMD_RIGHT}};
// The flag of a modifier key's evdev code; nothing for every other code.
std::optional<uint32_t> evdev_modifier_flag(uint16_t code);

// X mouse button numbers (1 left, 2 middle, 3 right, 8 back, 9 forward) to keys.
std::optional<Key> x_button_to_key(uint32_t button);

}  // namespace velto::nodra_keys
