// The hotkey model: every key and modifier name, the error texts, both printed forms, the round
// trip through the storable text, the side-aware match and both key-code maps.
#include "nodra_keys/hotkey.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

namespace velto::nodra_keys {
namespace {

using M = Modifiers;

// One key's expected facts, checked in a single pass by the first test below; a new key needs one
// row here, at the position its enum value gives.
struct KeyRow {
  Key key;
  const char* display;
  // Zero is a real code, the one for A, so a missing code has to be marked by a negative number.
  int mac;    // -1: none
  // Here -1 is an expectation too: key_to_evdev must then give nothing.
  int evdev;  // -1: none
  // Compared as a whole list with key_accepted_names, so the order counts as well as the spelling.
  // Shorter names come first, counted in characters, and names of equal length are alphabetical.
  std::vector<std::string> names;
};

// Written out from the key tables, with the evdev codes of linux/input-event-codes.h.
std::vector<KeyRow> key_rows() {
  // Rows are appended in the order of Key, since the test compares each row's index with its enum
  // value: 26 letters, 10 digits, 4 media keys, 24 function keys, 32 named keys, 10 keypad digits
  // and 20 more make 126.
  std::vector<KeyRow> rows;
  static const char* kLetterNames[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                       "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
  // Indexed by place in the alphabet, because the codes follow no alphabetical order: index 1 is
  // B, with code 11.
  const int letter_mac[] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
  const int letter_evdev[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
                              KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  // The cast works because the letters are the first 26 values of Key. For i = 2 the row is
  // Key::C, "C", 8, KEY_C and the name "c".
  for (int i = 0; i < 26; ++i)
    rows.push_back({static_cast<Key>(i), kLetterNames[i], letter_mac[i], letter_evdev[i],
                    {std::string(1, static_cast<char>('a' + i))}});
  static const char* kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  // Index 5 holds 23 and index 6 holds 22, so the codes cannot be computed from the digit.
  const int digit_mac[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  // Listed one by one because KEY_0 comes after KEY_9 in the evdev numbering, not before KEY_1.
  const int digit_evdev[] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
  // Digits start at 26, right after the letters: i = 5 gives value 31, Key::Num5, shown as "5" and
  // accepted as "5" or "num5".
  for (int i = 0; i < 10; ++i)
    rows.push_back({static_cast<Key>(26 + i), kDigits[i], digit_mac[i], digit_evdev[i],
                    {kDigits[i], "num" + std::to_string(i)}});
  rows.push_back({Key::PlayPause, "PlayPause", -1, KEY_PLAYPAUSE, {"playpause"}});
  // The media stop key is KEY_STOPCD; KEY_STOP is a different evdev key.
  rows.push_back({Key::Stop, "Stop", -1, KEY_STOPCD, {"stop"}});
  rows.push_back({Key::PrevTrack, "PrevTrack", -1, KEY_PREVIOUSSONG, {"prevtrack"}});
  rows.push_back({Key::NextTrack, "NextTrack", -1, KEY_NEXTSONG, {"nexttrack"}});
  static const char* kF[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
                             "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
  // F21 to F24 have no macOS code, so the last four entries are -1 while the evdev table below is
  // full.
  const int f_mac[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111,
                       105, 107, 113, 106, 64, 79, 80, 90, -1, -1, -1, -1};
  const int f_evdev[] = {KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,
                         KEY_F9,  KEY_F10, KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16,
                         KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};
  // Index 4 is F5: enum value 44, macOS code 96, accepted name "f5".
  for (int i = 0; i < 24; ++i)
    rows.push_back({static_cast<Key>(40 + i), kF[i], f_mac[i], f_evdev[i], {"f" + std::to_string(i + 1)}});
  // Key::Delete is the backspace key, so it pairs with KEY_BACKSPACE and takes both "delete" and
  // "backspace"; "del" and KEY_DELETE belong to ForwardDelete. Keys that print as a symbol also
  // accept a spelled-out name.
  std::vector<KeyRow> rest = {
      {Key::Space, "Space", 49, KEY_SPACE, {"space"}},
      {Key::Return, "Return", 36, KEY_ENTER, {"enter", "return"}},
      {Key::Tab, "Tab", 48, KEY_TAB, {"tab"}},
      {Key::Escape, "Escape", 53, KEY_ESC, {"esc", "escape"}},
      {Key::Delete, "Delete", 51, KEY_BACKSPACE, {"delete", "backspace"}},
      {Key::ForwardDelete, "ForwardDelete", 117, KEY_DELETE, {"del", "forwarddelete"}},
      {Key::Insert, "Insert", 114, KEY_INSERT, {"ins", "insert"}},
      {Key::Pause, "Pause", -1, KEY_PAUSE, {"break", "pause"}},
      {Key::Home, "Home", 115, KEY_HOME, {"home"}},
      {Key::End, "End", 119, KEY_END, {"end"}},
      {Key::PageUp, "PageUp", 116, KEY_PAGEUP, {"pageup"}},
      {Key::PageDown, "PageDown", 121, KEY_PAGEDOWN, {"pagedown"}},
      {Key::Left, "Left", 123, KEY_LEFT, {"left", "leftarrow"}},
      {Key::Right, "Right", 124, KEY_RIGHT, {"right", "rightarrow"}},
      {Key::Up, "Up", 126, KEY_UP, {"up", "uparrow"}},
      {Key::Down, "Down", 125, KEY_DOWN, {"down", "downarrow"}},
      {Key::Minus, "-", 27, KEY_MINUS, {"-", "minus"}},
      {Key::Equal, "=", 24, KEY_EQUAL, {"=", "equal", "equals"}},
      {Key::LeftBracket, "[", 33, KEY_LEFTBRACE, {"[", "leftbracket"}},
      {Key::RightBracket, "]", 30, KEY_RIGHTBRACE, {"]", "rightbracket"}},
      {Key::Backslash, "\\", 42, KEY_BACKSLASH, {"\\", "backslash"}},
      {Key::Semicolon, ";", 41, KEY_SEMICOLON, {";", "semicolon"}},
      {Key::Quote, "'", 39, KEY_APOSTROPHE, {"'", "quote"}},
      {Key::Comma, ",", 43, KEY_COMMA, {",", "comma"}},
      {Key::Period, ".", 47, KEY_DOT, {".", "period"}},
      {Key::Slash, "/", 44, KEY_SLASH, {"/", "slash"}},
      {Key::Grave, "`", 50, KEY_GRAVE, {"`", "grave", "backtick"}},
      {Key::Section, "\u00a7", 10, KEY_102ND, {"\u00a7", "section"}},
      {Key::Yen, "\u00a5", 93, KEY_YEN, {"\u00a5", "yen", "jisyen"}},
      {Key::JisUnderscore, "JisUnderscore", 94, KEY_RO, {"jisunderscore"}},
      {Key::Eisu, "Eisu", 102, KEY_HANJA, {"\u82f1\u6570", "eisu", "jiseisu"}},
      {Key::Kana, "Kana", 104, KEY_HANGEUL, {"\u304b\u306a", "kana", "jiskana"}},
  };
  rows.insert(rows.end(), rest.begin(), rest.end());
  static const char* kPad[] = {"Keypad0", "Keypad1", "Keypad2", "Keypad3", "Keypad4",
                               "Keypad5", "Keypad6", "Keypad7", "Keypad8", "Keypad9"};
  // The codes skip 90, which is F20 in the table above, so keypad 8 is 91 rather than 90.
  const int pad_mac[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
  // The evdev keypad codes follow the rows of the physical pad, 7 to 9 first, and so need a table
  // as well.
  const int pad_evdev[] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4, KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
  for (int i = 0; i < 10; ++i)
    rows.push_back({static_cast<Key>(96 + i), kPad[i], pad_mac[i], pad_evdev[i], {"keypad" + std::to_string(i)}});
  // KeypadPlus has no symbol name like "keypad*", since the parser would split "keypad+" at the
  // plus sign. The mouse buttons have neither code because they arrive as X button numbers, which
  // x_button_to_key maps.
  std::vector<KeyRow> tail = {
      {Key::KeypadDecimal, "KeypadDecimal", 65, KEY_KPDOT, {"keypad.", "keypaddecimal"}},
      {Key::KeypadMultiply, "KeypadMultiply", 67, KEY_KPASTERISK, {"keypad*", "keypadmultiply"}},
      {Key::KeypadPlus, "KeypadPlus", 69, KEY_KPPLUS, {"keypadplus"}},
      {Key::KeypadClear, "KeypadClear", 71, -1, {"keypadclear"}},
      {Key::KeypadDivide, "KeypadDivide", 75, KEY_KPSLASH, {"keypad/", "keypaddivide"}},
      {Key::KeypadEnter, "KeypadEnter", 76, KEY_KPENTER, {"keypadenter"}},
      {Key::KeypadMinus, "KeypadMinus", 78, KEY_KPMINUS, {"keypad-", "keypadminus"}},
      {Key::KeypadEquals, "KeypadEquals", 81, KEY_KPEQUAL, {"keypad=", "keypadequals"}},
      {Key::KeypadComma, "KeypadComma", 95, KEY_KPCOMMA, {"keypad,", "keypadcomma"}},
      {Key::CapsLock, "CapsLock", 57, KEY_CAPSLOCK, {"caps", "capslock"}},
      {Key::ScrollLock, "ScrollLock", -1, KEY_SCROLLLOCK, {"scroll", "scrolllock"}},
      {Key::NumLock, "NumLock", -1, KEY_NUMLOCK, {"numlock"}},
      {Key::PrintScreen, "PrintScreen", -1, KEY_SYSRQ, {"prtsc", "sysrq", "printscreen"}},
      {Key::ContextMenu, "ContextMenu", 110, KEY_COMPOSE, {"apps", "menu", "application", "contextmenu"}},
      {Key::Dictation, "Dictation", 176, -1, {"globe", "voice", "dictation"}},
      {Key::MouseLeft, "MouseLeft", -1, -1, {"lmb", "mouse1", "leftclick", "mouseleft"}},
      {Key::MouseRight, "MouseRight", -1, -1, {"rmb", "mouse2", "mouseright", "rightclick"}},
      {Key::MouseMiddle, "MouseMiddle", -1, -1, {"mmb", "mouse3", "middleclick", "mousemiddle"}},
      {Key::MouseX1, "MouseX1", -1, -1, {"back", "mouse4", "mousex1", "xbutton1"}},
      {Key::MouseX2, "MouseX2", -1, -1, {"mouse5", "forward", "mousex2", "xbutton2"}},
  };
  rows.insert(rows.end(), tail.begin(), tail.end());
  return rows;
}

// Walks the table once and checks every mapping of a key together, so a name or code changed in
// one place only shows up under that key's name.
TEST(HotkeyKeys, EveryKeyHasItsOrderDisplayNameNamesAndCodes) {
  auto rows = key_rows();
  // With the size fixed here and each row's value equal to its index below, every Key from 0 to
  // 125 is covered exactly once.
  ASSERT_EQ(rows.size(), kKeyCount);
  for (size_t i = 0; i < rows.size(); ++i) {
    const KeyRow& r = rows[i];
    // Adds the key's display name to any failure in this pass, as a failed code comparison alone
    // would not say which key it was.
    SCOPED_TRACE(r.display);
    EXPECT_EQ(static_cast<size_t>(r.key), i);
    EXPECT_EQ(key_name(r.key), r.display);
    std::vector<std::string> names;
    for (auto n : key_accepted_names(r.key)) names.emplace_back(n);
    EXPECT_EQ(names, r.names);
    for (const auto& n : r.names) {
      auto parsed = parse_hotkey(n);
      // Must be an ASSERT: the next line dereferences the hotkey, which is empty after a failed
      // parse.
      ASSERT_TRUE(parsed.ok()) << n;
      EXPECT_EQ(*parsed.hotkey, (Hotkey{M(), r.key})) << n;
    }
    // Without this check -1 would be cast to 65535 and looked up as if it were a code.
    if (r.mac >= 0) {
      EXPECT_EQ(keycode_to_key(static_cast<uint16_t>(r.mac)), r.key);
    }
    // Both directions are checked, so two keys sharing one evdev code would fail for at least one
    // of them.
    if (r.evdev >= 0) {
      EXPECT_EQ(evdev_to_key(static_cast<uint16_t>(r.evdev)), r.key);
      EXPECT_EQ(key_to_evdev(r.key), static_cast<uint16_t>(r.evdev));
    } else {
      EXPECT_EQ(key_to_evdev(r.key), std::nullopt);
    }
    // The storable form is the display name lower-cased, and reads back as the same key.
    Hotkey h{M(M::OPT), r.key};
    // The added Option makes the text two pieces, so symbol names also have to survive the split;
    // Minus, for example, becomes "option+-".
    std::string text = to_binding_string(h);
    // Compares the optional itself, so a failed parse is reported as unequal instead of being
    // dereferenced.
    EXPECT_EQ(parse_hotkey(text).hotkey, h) << text;
  }
}

// Covers the edges of both maps. The highest X keycode is 255, which is evdev 247 after taking off
// 8, so 248 is the first evdev code out of reach.
TEST(HotkeyKeys, CodesOutsideTheTablesGiveNothing) {
  EXPECT_EQ(keycode_to_key(176), Key::Dictation);
  // 177 is one past the last mapped code. The run from 54 to 63 leaves out 57, because that is
  // CapsLock, which is a key here and not a modifier.
  for (uint16_t code : {177, 55, 54, 56, 58, 59, 60, 61, 62, 63, 52, 1000}) EXPECT_EQ(keycode_to_key(code), std::nullopt) << code;
  // Modifier keys and codes past the X server's range.
  for (uint16_t code : {KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTALT, KEY_RIGHTALT,
                        KEY_LEFTMETA, KEY_RIGHTMETA, 248, 600})
    EXPECT_EQ(evdev_to_key(code), std::nullopt) << code;
  // The codes refused by evdev_to_key above are the ones that carry a flag here, and an ordinary
  // key such as A carries none.
  EXPECT_EQ(evdev_modifier_flag(KEY_RIGHTALT), M::OPT_RIGHT);
  EXPECT_EQ(evdev_modifier_flag(KEY_LEFTMETA), M::CMD_LEFT);
  EXPECT_EQ(evdev_modifier_flag(KEY_A), std::nullopt);
}

// Tries every modifier name twice: alone in lower case, then in upper case in front of a key.
TEST(HotkeyParse, EveryModifierNameGivesItsFlags) {
  // A name without a side sets both flags of its group, which means either side will do; "altgr"
  // is a name for the right Option key.
  const std::vector<std::pair<uint32_t, std::vector<const char*>>> table = {
      {M::CTRL, {"ctrl", "control"}},
      {M::CTRL_LEFT, {"lctrl", "ctrlleft", "lcontrol", "ctrl_left", "controlleft", "control_left"}},
      {M::CTRL_RIGHT, {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"}},
      {M::OPT, {"alt", "opt", "option"}},
      {M::OPT_LEFT,
       {"lalt", "lopt", "altleft", "loption", "optleft", "alt_left", "opt_left", "optionleft", "option_left"}},
      {M::OPT_RIGHT,
       {"ralt", "ropt", "altgr", "roption", "altright", "optright", "alt_right", "opt_right", "optionright",
        "option_right"}},
      {M::SHIFT, {"shift"}},
      {M::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"}},
      {M::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"}},
      {M::CMD, {"cmd", "win", "meta", "super", "command", "windows"}},
      {M::CMD_LEFT,
       {"lcmd", "cmdleft", "winleft", "cmd_left", "lcommand", "metaleft", "win_left", "meta_left", "superleft",
        "super_left", "commandleft", "windowsleft", "command_left", "windows_left"}},
      {M::CMD_RIGHT,
       {"rcmd", "cmdright", "rcommand", "winright", "cmd_right", "metaright", "win_right", "meta_right",
        "superright", "super_right", "commandright", "windowsright", "command_right", "windows_right"}},
      {M::FN, {"fn", "function"}},
  };
  for (const auto& [flags, names] : table)
    for (const char* name : names) {
      // A modifier name alone is a complete hotkey with no key, not an error.
      auto modifier_only = parse_hotkey(name);
      ASSERT_TRUE(modifier_only.ok()) << name;
      EXPECT_EQ(*modifier_only.hotkey, (Hotkey{M(flags), std::nullopt})) << name;
      std::string upper = name;
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // "CTRL+a" must give both Control flags and Key::A, which shows that names ignore case and
      // that the modifier does not take the key's place.
      EXPECT_EQ(parse_hotkey(upper + "+a").hotkey, (Hotkey{M(flags), Key::A})) << upper;
    }
}

// Each row is a text with the flags and key it must give, covering order, spacing, empty pieces
// and names that are easily confused.
TEST(HotkeyParse, GrammarCases) {
  struct Case {
    const char* text;
    uint32_t mods;
    std::optional<Key> key;
  };
  // "ctrl++a" splits into "ctrl", an empty piece and "a", and the empty piece is dropped.
  // Repeating a modifier is harmless because flags are ORed: "lctrl+rctrl" is 0x4 | 0x80 = 0x84,
  // the same as "ctrl".
  const Case cases[] = {
      {"Option + Space", M::OPT, Key::Space},
      {"OPTION+SPACE", M::OPT, Key::Space},
      {"a+ctrl", M::CTRL, Key::A},
      {"ctrl++a", M::CTRL, Key::A},
      {"+a", 0, Key::A},
      {"a+", 0, Key::A},
      {"ctrl+ctrl", M::CTRL, std::nullopt},
      {"lctrl+rctrl", M::CTRL, std::nullopt},
      {"fn", M::FN, std::nullopt},
      {"option", M::OPT, std::nullopt},
      {"num5", 0, Key::Num5},
      {"del", 0, Key::ForwardDelete},
      {"backspace", 0, Key::Delete},
      {"back", 0, Key::MouseX1},
      {"forward", 0, Key::MouseX2},
      {"\u00a0ctrl\u3000+\u2003a\u00a0", M::CTRL, Key::A},  // Unicode white space is trimmed
      {"option+shift+space", M::OPT | M::SHIFT, Key::Space},
      {"\u82f1\u6570", 0, Key::Eisu},
      {"\u00a5", 0, Key::Yen},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hotkey(c.text);
    // The streamed message is evaluated only when the assertion fails, which is the case where the
    // error is set.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error->message();
    EXPECT_EQ(*parsed.hotkey, (Hotkey{M(c.mods), c.key})) << c.text;
  }
}

TEST(HotkeyParse, ErrorTexts) {
  // Blank texts and lone plus signs leave no piece, so they count as empty. In "ctrl+a+Foo" the
  // second key is reported before its name is looked up, and "ctrl-a" stays one unknown piece
  // because only the plus sign splits. The piece is quoted in its original case.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"   ", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"+", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {" + ", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"ctrl+a+b", "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"ctrl+a+Foo", "Invalid hotkey format: Multiple keys specified: already have a key, found 'Foo'"},
      {"ctrl+foo", "Unknown key: foo"},
      {"Foo+a", "Unknown key: Foo"},
      {"ctrl-a", "Unknown key: ctrl-a"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_hotkey(text);
    // Guards the dereference of the error on the next line.
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error->message(), message) << text;
  }
}

// These errors come from the listener and manager, not the parser, so they are built by hand. The
// extra parentheses keep the commas inside the braces from splitting the macro's arguments.
TEST(HotkeyErrors, MessagesOfTheManagerVariants) {
  EXPECT_EQ((HotkeyError{HotkeyError::Kind::NotFound, {}, HotkeyId{7}}).message(), "Hotkey with id HotkeyId(7) not found");
  // The payload is already formatted the way ManagerCore::register_hotkey builds it; message()
  // only puts its prefix in front.
  EXPECT_EQ((HotkeyError{HotkeyError::Kind::AlreadyRegistered, "Opt+Space (id: HotkeyId(0))", {}}).message(),
            "Hotkey already registered: Opt+Space (id: HotkeyId(0))");
  EXPECT_EQ((HotkeyError{HotkeyError::Kind::EventTapCreation, "no display", {}}).message(),
            "Failed to create event tap: no display");
  EXPECT_EQ((HotkeyError{HotkeyError::Kind::LockPoisoned, {}, {}}).message(), "Internal error: Mutex poisoned");
}

TEST(HotkeyForms, DisplayDebugAndStorableTexts) {
  struct Case {
    Hotkey h;
    const char* display;
    const char* binding;
  };
  // A group with both flags prints without a side. The row with CMD_RIGHT written first still
  // prints Ctrl, OptRight, CmdRight, Fn, so the order comes from the printer and not from the
  // flags. The empty hotkey has an empty storable text, which the parser refuses.
  const Case cases[] = {
      {{M(), std::nullopt}, "(none)", ""},
      {{M(), Key::Space}, "Space", "space"},
      {{M(M::OPT), Key::Space}, "Opt+Space", "option+space"},
      {{M(M::OPT | M::SHIFT_LEFT), Key::Space}, "Opt+ShiftLeft+Space", "option+shift_left+space"},
      {{M(M::CTRL_LEFT | M::SHIFT), Key::A}, "CtrlLeft+Shift+A", "ctrl_left+shift+a"},
      {{M(M::FN), std::nullopt}, "Fn", "fn"},
      {{M(M::CMD_RIGHT | M::OPT_RIGHT | M::CTRL | M::FN), Key::F5}, "Ctrl+OptRight+CmdRight+Fn+F5",
       "ctrl+option_right+command_right+fn+f5"},
      {{M(), Key::Escape}, "Escape", "escape"},
      {{M(M::CMD), Key::KeypadEnter}, "Cmd+KeypadEnter", "command+keypadenter"},
      {{M(), Key::Section}, "\u00a7", "\u00a7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_string(c.h), c.display);
    EXPECT_EQ(to_binding_string(c.h), c.binding);
  }
  // An empty modifier set prints as nothing, unlike an empty hotkey, which prints "(none)".
  EXPECT_EQ(display_string(M()), "");
  EXPECT_EQ(debug_string(Hotkey{M(M::OPT), Key::Space}), "Hotkey { modifiers: Modifiers(OPT), key: Some(Space) }");
  EXPECT_EQ(debug_string(M(M::CTRL_LEFT | M::SHIFT)), "Modifiers(CTRL_LEFT | SHIFT)");
  EXPECT_EQ(debug_string(HotkeyId{3}), "HotkeyId(3)");
}

// A binding must not change when it is saved and loaded, so all 512 modifier sets are tried with
// no key and with three different keys.
TEST(HotkeyForms, EveryModifierSetRoundTripsThroughTheStorableText) {
  for (uint32_t bits = 0; bits <= M::ALL; ++bits) {
    if (bits & ~M::ALL) continue;
    for (std::optional<Key> key : {std::optional<Key>(), std::optional<Key>(Key::Space),
                                   std::optional<Key>(Key::Backslash), std::optional<Key>(Key::MouseX2)}) {
      Hotkey h{M(bits), key};
      // The empty hotkey is the one that cannot round trip, as its text is empty and parses to an
      // error; 512 * 4 - 1 = 2047 hotkeys remain.
      if (!key && bits == 0) continue;
      std::string text = to_binding_string(h);
      auto back = parse_hotkey(text);
      ASSERT_TRUE(back.ok()) << text;
      // Equality is flag for flag, so a left-only modifier that came back as either side would
      // fail here.
      EXPECT_EQ(*back.hotkey, h) << text;
    }
  }
}

// Checks modifiers_match group by group: each row gives the hotkey's flags, the flags held and the
// answer.
TEST(HotkeyMatch, SideAwareRules) {
  struct Case {
    uint32_t hotkey;
    uint32_t held;
    bool match;
  };
  // A named side only has to be held itself, so left Command matches with both Commands down but
  // not with the right one alone. A group the hotkey does not name must be up, which is why an
  // empty set fails while Shift is held.
  const Case cases[] = {
      {M::CMD_LEFT, M::CMD_LEFT | M::CMD_RIGHT, true},
      {M::CMD_LEFT, M::CMD_RIGHT, false},
      {M::CMD, M::CMD_RIGHT, true},
      {M::CMD, 0, false},
      {0, M::SHIFT_LEFT, false},
      {0, 0, true},
      {M::FN, 0, false},
      {0, M::FN, false},
      {M::CMD, M::CMD_LEFT | M::SHIFT_LEFT, false},  // an extra modifier blocks
      {M::CTRL_RIGHT | M::OPT, M::CTRL_RIGHT | M::OPT_LEFT, true},
      {M::CTRL_RIGHT | M::OPT, M::CTRL_LEFT | M::OPT_LEFT, false},
      {M::OPT_LEFT | M::OPT_RIGHT, M::OPT_LEFT | M::OPT_RIGHT, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(modifiers_match(M(c.hotkey), M(c.held)), c.match)
        << debug_string(M(c.hotkey)) << " held " << debug_string(M(c.held));
}

}  // namespace
}  // namespace velto::nodra_keys
