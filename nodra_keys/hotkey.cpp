/*
 * Turns hotkey text into a set of modifiers plus at most one key, writes it back in display, debug
 * and binding form, and translates platform key codes to keys. Nearly all of it reads one table,
 * kKeys, whose index is the numeric value of Key, so the order of the rows must follow the enum.
 * parse_hotkey trims and lower-cases each piece between plus signs, then looks it up first among
 * the modifier names and then among the key names. The string writers and modifiers_match walk
 * kGroups, treating the left and right side of each modifier separately. Lookup tables are built
 * on first use and kept for the life of the process.
 */
#include "nodra_keys/hotkey.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <map>

#include "utils/utf8.h"

namespace velto::nodra_keys {
namespace {

// Zero could not mark a missing code, because it is the macOS code of the A key.
constexpr int kNone = -1;

// One row of the key table. A code a platform lacks is kNone, and the reverse tables leave such
// rows out.
struct KeyInfo {
  std::string_view name;
  int mac;    // macOS virtual key code
  int evdev;  // Linux evdev code (X keycode minus 8)
  // Spellings parse_hotkey takes, written in lower case because they are compared with lower-cased
  // text. Rows with fewer than four leave empty views at the end, which every reader has to skip.
  std::array<std::string_view, 4> accepted;
};

// Indexed by the key's order. Evdev codes follow linux/input-event-codes.h. Where macOS and a PC
// keyboard differ: "§" is the extra ISO key beside left Shift (KEY_102ND); the JIS keys are the
// kernel's codes for Apple's JIS keyboards (Eisu LANG2 = KEY_HANJA, Kana LANG1 = KEY_HANGEUL,
// the underscore key KEY_RO); the context menu key is KEY_COMPOSE. Keypad Clear, Dictation and
// the mouse buttons have no key code in the X server's range.
constexpr std::array<KeyInfo, kKeyCount> kKeys = {{
    {"A", 0, 30, {"a"}},
    {"B", 11, 48, {"b"}},
    {"C", 8, 46, {"c"}},
    {"D", 2, 32, {"d"}},
    {"E", 14, 18, {"e"}},
    {"F", 3, 33, {"f"}},
    {"G", 5, 34, {"g"}},
    {"H", 4, 35, {"h"}},
    {"I", 34, 23, {"i"}},
    {"J", 38, 36, {"j"}},
    {"K", 40, 37, {"k"}},
    {"L", 37, 38, {"l"}},
    {"M", 46, 50, {"m"}},
    {"N", 45, 49, {"n"}},
    {"O", 31, 24, {"o"}},
    {"P", 35, 25, {"p"}},
    {"Q", 12, 16, {"q"}},
    {"R", 15, 19, {"r"}},
    {"S", 1, 31, {"s"}},
    {"T", 17, 20, {"t"}},
    {"U", 32, 22, {"u"}},
    {"V", 9, 47, {"v"}},
    {"W", 13, 17, {"w"}},
    {"X", 7, 45, {"x"}},
    {"Y", 16, 21, {"y"}},
    {"Z", 6, 44, {"z"}},
    {"0", 29, 11, {"0", "num0"}},
    {"1", 18, 2, {"1", "num1"}},
    {"2", 19, 3, {"2", "num2"}},
    {"3", 20, 4, {"3", "num3"}},
    {"4", 21, 5, {"4", "num4"}},
    {"5", 23, 6, {"5", "num5"}},
    {"6", 22, 7, {"6", "num6"}},
    {"7", 26, 8, {"7", "num7"}},
    {"8", 28, 9, {"8", "num8"}},
    {"9", 25, 10, {"9", "num9"}},
    {"PlayPause", kNone, 164, {"playpause"}},
    {"Stop", kNone, 166, {"stop"}},
    {"PrevTrack", kNone, 165, {"prevtrack"}},
    {"NextTrack", kNone, 163, {"nexttrack"}},
    {"F1", 122, 59, {"f1"}},
    {"F2", 120, 60, {"f2"}},
    {"F3", 99, 61, {"f3"}},
    {"F4", 118, 62, {"f4"}},
    {"F5", 96, 63, {"f5"}},
    {"F6", 97, 64, {"f6"}},
    {"F7", 98, 65, {"f7"}},
    {"F8", 100, 66, {"f8"}},
    {"F9", 101, 67, {"f9"}},
    {"F10", 109, 68, {"f10"}},
    {"F11", 103, 87, {"f11"}},
    {"F12", 111, 88, {"f12"}},
    {"F13", 105, 183, {"f13"}},
    {"F14", 107, 184, {"f14"}},
    {"F15", 113, 185, {"f15"}},
    {"F16", 106, 186, {"f16"}},
    {"F17", 64, 187, {"f17"}},
    {"F18", 79, 188, {"f18"}},
    {"F19", 80, 189, {"f19"}},
    {"F20", 90, 190, {"f20"}},
    {"F21", kNone, 191, {"f21"}},
    {"F22", kNone, 192, {"f22"}},
    {"F23", kNone, 193, {"f23"}},
    {"F24", kNone, 194, {"f24"}},
    {"Space", 49, 57, {"space"}},
    {"Return", 36, 28, {"enter", "return"}},
    {"Tab", 48, 15, {"tab"}},
    {"Escape", 53, 1, {"esc", "escape"}},
    {"Delete", 51, 14, {"delete", "backspace"}},
    {"ForwardDelete", 117, 111, {"del", "forwarddelete"}},
    {"Insert", 114, 110, {"ins", "insert"}},
    {"Pause", kNone, 119, {"break", "pause"}},
    {"Home", 115, 102, {"home"}},
    {"End", 119, 107, {"end"}},
    {"PageUp", 116, 104, {"pageup"}},
    {"PageDown", 121, 109, {"pagedown"}},
    {"Left", 123, 105, {"left", "leftarrow"}},
    {"Right", 124, 106, {"right", "rightarrow"}},
    {"Up", 126, 103, {"up", "uparrow"}},
    {"Down", 125, 108, {"down", "downarrow"}},
    {"-", 27, 12, {"-", "minus"}},
    {"=", 24, 13, {"=", "equal", "equals"}},
    {"[", 33, 26, {"[", "leftbracket"}},
    {"]", 30, 27, {"]", "rightbracket"}},
    {"\\", 42, 43, {"\\", "backslash"}},
    {";", 41, 39, {";", "semicolon"}},
    {"'", 39, 40, {"'", "quote"}},
    {",", 43, 51, {",", "comma"}},
    {".", 47, 52, {".", "period"}},
    {"/", 44, 53, {"/", "slash"}},
    {"`", 50, 41, {"`", "grave", "backtick"}},
    {"\u00a7", 10, 86, {"\u00a7", "section"}},
    {"\u00a5", 93, 124, {"\u00a5", "yen", "jisyen"}},
    {"JisUnderscore", 94, 89, {"jisunderscore"}},
    {"Eisu", 102, 123, {"\u82f1\u6570", "eisu", "jiseisu"}},
    {"Kana", 104, 122, {"\u304b\u306a", "kana", "jiskana"}},
    {"Keypad0", 82, 82, {"keypad0"}},
    {"Keypad1", 83, 79, {"keypad1"}},
    {"Keypad2", 84, 80, {"keypad2"}},
    {"Keypad3", 85, 81, {"keypad3"}},
    {"Keypad4", 86, 75, {"keypad4"}},
    {"Keypad5", 87, 76, {"keypad5"}},
    {"Keypad6", 88, 77, {"keypad6"}},
    {"Keypad7", 89, 71, {"keypad7"}},
    {"Keypad8", 91, 72, {"keypad8"}},
    {"Keypad9", 92, 73, {"keypad9"}},
    {"KeypadDecimal", 65, 83, {"keypad.", "keypaddecimal"}},
    {"KeypadMultiply", 67, 55, {"keypad*", "keypadmultiply"}},
    {"KeypadPlus", 69, 78, {"keypadplus"}},
    {"KeypadClear", 71, kNone, {"keypadclear"}},
    {"KeypadDivide", 75, 98, {"keypad/", "keypaddivide"}},
    {"KeypadEnter", 76, 96, {"keypadenter"}},
    {"KeypadMinus", 78, 74, {"keypad-", "keypadminus"}},
    {"KeypadEquals", 81, 117, {"keypad=", "keypadequals"}},
    {"KeypadComma", 95, 121, {"keypad,", "keypadcomma"}},
    {"CapsLock", 57, 58, {"caps", "capslock"}},
    {"ScrollLock", kNone, 70, {"scroll", "scrolllock"}},
    {"NumLock", kNone, 69, {"numlock"}},
    {"PrintScreen", kNone, 99, {"prtsc", "sysrq", "printscreen"}},
    {"ContextMenu", 110, 127, {"apps", "menu", "application", "contextmenu"}},
    {"Dictation", 176, kNone, {"globe", "voice", "dictation"}},
    {"MouseLeft", kNone, kNone, {"lmb", "mouse1", "leftclick", "mouseleft"}},
    {"MouseRight", kNone, kNone, {"rmb", "mouse2", "mouseright", "rightclick"}},
    {"MouseMiddle", kNone, kNone, {"mmb", "mouse3", "middleclick", "mousemiddle"}},
    {"MouseX1", kNone, kNone, {"back", "mouse4", "mousex1", "xbutton1"}},
    {"MouseX2", kNone, kNone, {"mouse5", "forward", "mousex2", "xbutton2"}},
}};

// A spelling and the bits it adds to the modifiers. A name without a side, such as "ctrl", has its
// own constant, distinct from the left and right ones.
struct ModifierName {
  std::string_view name;
  uint32_t flags;
};

// Names must be in lower case, as modifier_flags compares them exactly with lower-cased text.
// parse_hotkey searches this list before the key names, so a word added here would hide a key with
// the same name.
constexpr ModifierName kModifierNames[] = {
    {"ctrl", Modifiers::CTRL}, {"control", Modifiers::CTRL},
    {"lctrl", Modifiers::CTRL_LEFT}, {"ctrlleft", Modifiers::CTRL_LEFT}, {"lcontrol", Modifiers::CTRL_LEFT},
    {"ctrl_left", Modifiers::CTRL_LEFT}, {"controlleft", Modifiers::CTRL_LEFT},
    {"control_left", Modifiers::CTRL_LEFT},
    {"rctrl", Modifiers::CTRL_RIGHT}, {"rcontrol", Modifiers::CTRL_RIGHT}, {"ctrlright", Modifiers::CTRL_RIGHT},
    {"ctrl_right", Modifiers::CTRL_RIGHT}, {"controlright", Modifiers::CTRL_RIGHT},
    {"control_right", Modifiers::CTRL_RIGHT},
    {"alt", Modifiers::OPT}, {"opt", Modifiers::OPT}, {"option", Modifiers::OPT},
    {"lalt", Modifiers::OPT_LEFT}, {"lopt", Modifiers::OPT_LEFT}, {"altleft", Modifiers::OPT_LEFT},
    {"loption", Modifiers::OPT_LEFT}, {"optleft", Modifiers::OPT_LEFT}, {"alt_left", Modifiers::OPT_LEFT},
    {"opt_left", Modifiers::OPT_LEFT}, {"optionleft", Modifiers::OPT_LEFT}, {"option_left", Modifiers::OPT_LEFT},
    {"ralt", Modifiers::OPT_RIGHT}, {"ropt", Modifiers::OPT_RIGHT}, {"altgr", Modifiers::OPT_RIGHT},
    {"roption", Modifiers::OPT_RIGHT}, {"altright", Modifiers::OPT_RIGHT}, {"optright", Modifiers::OPT_RIGHT},
    {"alt_right", Modifiers::OPT_RIGHT}, {"opt_right", Modifiers::OPT_RIGHT},
    {"optionright", Modifiers::OPT_RIGHT}, {"option_right", Modifiers::OPT_RIGHT},
    {"shift", Modifiers::SHIFT},
    {"lshift", Modifiers::SHIFT_LEFT}, {"shiftleft", Modifiers::SHIFT_LEFT}, {"shift_left", Modifiers::SHIFT_LEFT},
    {"rshift", Modifiers::SHIFT_RIGHT}, {"shiftright", Modifiers::SHIFT_RIGHT},
    {"shift_right", Modifiers::SHIFT_RIGHT},
    {"cmd", Modifiers::CMD}, {"win", Modifiers::CMD}, {"meta", Modifiers::CMD}, {"super", Modifiers::CMD},
    {"command", Modifiers::CMD}, {"windows", Modifiers::CMD},
    {"lcmd", Modifiers::CMD_LEFT}, {"cmdleft", Modifiers::CMD_LEFT}, {"winleft", Modifiers::CMD_LEFT},
    {"cmd_left", Modifiers::CMD_LEFT}, {"lcommand", Modifiers::CMD_LEFT}, {"metaleft", Modifiers::CMD_LEFT},
    {"win_left", Modifiers::CMD_LEFT}, {"meta_left", Modifiers::CMD_LEFT}, {"superleft", Modifiers::CMD_LEFT},
    {"super_left", Modifiers::CMD_LEFT}, {"commandleft", Modifiers::CMD_LEFT},
    {"windowsleft", Modifiers::CMD_LEFT}, {"command_left", Modifiers::CMD_LEFT},
    {"windows_left", Modifiers::CMD_LEFT},
    {"rcmd", Modifiers::CMD_RIGHT}, {"cmdright", Modifiers::CMD_RIGHT}, {"rcommand", Modifiers::CMD_RIGHT},
    {"winright", Modifiers::CMD_RIGHT}, {"cmd_right", Modifiers::CMD_RIGHT}, {"metaright", Modifiers::CMD_RIGHT},
    {"win_right", Modifiers::CMD_RIGHT}, {"meta_right", Modifiers::CMD_RIGHT},
    {"superright", Modifiers::CMD_RIGHT}, {"super_right", Modifiers::CMD_RIGHT},
    {"commandright", Modifiers::CMD_RIGHT}, {"windowsright", Modifiers::CMD_RIGHT},
    {"command_right", Modifiers::CMD_RIGHT}, {"windows_right", Modifiers::CMD_RIGHT},
    {"fn", Modifiers::FN}, {"function", Modifiers::FN},
};

// Maps each accepted spelling to its key. The map is built once and never freed, so references to
// it stay valid even during shutdown; its views point at string literals in kKeys. emplace keeps
// an existing entry, so if two rows shared a spelling the earlier row would win.
const std::map<std::string_view, Key>& key_names() {
  static const auto* names = [] {
    auto* m = new std::map<std::string_view, Key>();
    for (size_t i = 0; i < kKeys.size(); ++i)
      for (auto n : kKeys[i].accepted)
        if (!n.empty()) m->emplace(n, static_cast<Key>(i));
    return m;
  }();
  return *names;
}

// An empty result is no error by itself: parse_hotkey then tries the piece as a key name.
std::optional<uint32_t> modifier_flags(std::string_view lower) {
  for (const auto& m : kModifierNames)
    if (m.name == lower) return m.flags;
  return std::nullopt;
}

// Trims Unicode White_Space from both ends.
std::string_view trim(std::string_view s) {
  size_t begin = 0;
  // Malformed bytes count as content and stop the trimming, so they stay in the text and can show
  // up in an error message.
  while (begin < s.size()) {
    Utf8Step step = utf8_next(s, begin);
    if (!step.well_formed || !u_isUWhiteSpace(static_cast<UChar32>(step.code_point))) break;
    begin += step.length;
  }
  // UTF-8 is decoded forwards, so the end is found by walking the whole rest and remembering where
  // the last character to keep ended. For " a b " begin is 1 and last_kept goes from 2 to 4,
  // giving "a b" with its inner space. Text of whitespace only leaves both at the end and gives an
  // empty view. The loop needs a step length of at least one for malformed bytes too.
  size_t end = begin;
  size_t last_kept = begin;
  while (end < s.size()) {
    Utf8Step step = utf8_next(s, end);
    end += step.length;
    if (!step.well_formed || !u_isUWhiteSpace(static_cast<UChar32>(step.code_point))) last_kept = end;
  }
  return s.substr(begin, last_kept - begin);
}

// Full Unicode lower-casing, independent of the locale.
std::string lowercase(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  // Plain ASCII, the usual case for key names, is handled without converting to UTF-16 and back.
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::u32string cps = utf8_decode_lossy(s);
  std::u16string in;
  for (char32_t cp : cps) {
    // ICU works on UTF-16, so codepoints from U+10000 up are split into a surrogate pair. U+10400
    // leaves 0x400 after the subtraction and becomes D801 DC00.
    if (cp >= 0x10000) {
      in.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      in.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      in.push_back(static_cast<char16_t>(cp));
    }
  }
  // Lower-casing can lengthen text: U+0130 becomes "i" plus a combining dot, two units from one.
  // The spare units also keep the buffer non-empty for empty input and leave room for ICU's
  // terminator.
  std::u16string out(in.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                           reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &status);
  // On an ICU error the text comes back unchanged, so it may still hold capitals.
  if (U_FAILURE(status)) return std::string(s);
  // ICU returns the number of units written; without the cut the unused zeros would end up in the
  // result.
  out.resize(static_cast<size_t>(n));
  std::string utf8;
  for (size_t i = 0; i < out.size(); ++i) {
    char32_t cp = out[i];
    // The reverse of the split above: D801 DC28 gives 0x10000 + 0x400 + 0x28 = U+10428, the lower
    // case of U+10400. The extra increment steps over the second half, which would otherwise be
    // added as a character of its own.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < out.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (out[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(utf8, cp);
  }
  return utf8;
}

// Builds a result without a hotkey. Each return of parse_hotkey fills one half of ParsedHotkey and
// leaves the other empty, so callers can test either.
ParsedHotkey fail(HotkeyError::Kind kind, std::string payload = {}) {
  return ParsedHotkey{std::nullopt, HotkeyError{kind, std::move(payload), {}}};
}

// The words for one modifier group in each output form. The writers use the same index for
// kGroupNames and kGroups, so reordering one array alone would print the wrong modifier.
struct GroupNames {
  const char* display;  // both sides
  const char* binding;
  const char* debug_both;
  const char* debug_left;
  const char* debug_right;
};
// In the order of kGroups.
constexpr GroupNames kGroupNames[4] = {{"Ctrl", "ctrl", "CTRL", "CTRL_LEFT", "CTRL_RIGHT"},
                                       {"Opt", "option", "OPT", "OPT_LEFT", "OPT_RIGHT"},
                                       {"Shift", "shift", "SHIFT", "SHIFT_LEFT", "SHIFT_RIGHT"},
                                       {"Cmd", "command", "CMD", "CMD_LEFT", "CMD_RIGHT"}};

}  // namespace

// The index is not checked, so the key must be a real enum value with a row in kKeys. The view
// points at a literal and does not expire.
std::string_view key_name(Key key) { return kKeys[static_cast<size_t>(key)].name; }

// Gives the spellings in table order, for example "enter" and then "return" for the Return key.
std::vector<std::string_view> key_accepted_names(Key key) {
  std::vector<std::string_view> out;
  for (auto n : kKeys[static_cast<size_t>(key)].accepted)
    if (!n.empty()) out.push_back(n);
  return out;
}

// Works because the five mouse buttons are the last rows in key order. A key added after them
// would count as a mouse button.
bool is_mouse_button(Key key) { return key >= Key::MouseLeft; }

std::string debug_string(HotkeyId id) { return "HotkeyId(" + std::to_string(id.value) + ")"; }

// Only some kinds carry details: NotFound prints the id, others append the payload, and the rest
// are fixed sentences that ignore both.
std::string HotkeyError::message() const {
  switch (kind) {
    case Kind::AccessibilityNotGranted:
      return "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
             "Accessibility";
    case Kind::EventTapCreation:
      return "Failed to create event tap: " + payload;
    case Kind::NotFound:
      return "Hotkey with id " + debug_string(id) + " not found";
    case Kind::AlreadyRegistered:
      return "Hotkey already registered: " + payload;
    case Kind::EmptyHotkey:
      return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case Kind::InvalidFormat:
      return "Invalid hotkey format: " + payload;
    case Kind::UnknownKey:
      return "Unknown key: " + payload;
    case Kind::LockPoisoned:
      return "Internal error: Mutex poisoned";
  }
  // Reached only when kind holds a value that none of the cases names.
  return {};
}

// Pieces may come in any order and in any letter case, and repeated modifiers simply merge. "
// Shift + ctrl+K" gives both modifiers and the key K, while "ctrl" alone is a valid hotkey without
// a key.
ParsedHotkey parse_hotkey(std::string_view text) {
  std::string_view whole = trim(text);
  if (whole.empty()) return fail(HotkeyError::Kind::EmptyHotkey);
  Modifiers mods;
  std::optional<Key> key;
  size_t start = 0;
  // The comparison includes the size itself, so text ending in a plus gets one more, empty piece.
  // After the last piece start is set to size + 1, which ends the loop.
  while (start <= whole.size()) {
    size_t plus = whole.find('+', start);
    std::string_view piece = trim(whole.substr(start, plus == std::string_view::npos ? whole.npos : plus - start));
    start = plus == std::string_view::npos ? whole.size() + 1 : plus + 1;
    // Empty pieces are dropped, so "ctrl++k" reads like "ctrl+k". As the plus sign always
    // separates, no key can be spelled with it; the keypad's plus key is therefore accepted only
    // as the word "keypadplus".
    if (piece.empty()) continue;
    std::string lower = lowercase(piece);
    if (auto flags = modifier_flags(lower)) {
      mods = mods | Modifiers(*flags);
      continue;
    }
    // This comes before the name lookup, so any second non-modifier piece is reported as a
    // multiple-key error, even an unknown word or the same key again, as in "a+a".
    if (key)
      return fail(HotkeyError::Kind::InvalidFormat,
                  "Multiple keys specified: already have a key, found '" + std::string(piece) + "'");
    auto it = key_names().find(lower);
    // The message quotes the piece as the user typed it, not the lower-cased form used for the
    // search.
    if (it == key_names().end()) return fail(HotkeyError::Kind::UnknownKey, std::string(piece));
    key = it->second;
  }
  // Text made only of plus signs and spaces passes the first emptiness test and is caught here.
  if (!key && mods.empty()) return fail(HotkeyError::Kind::EmptyHotkey);
  return ParsedHotkey{Hotkey{mods, key}, std::nullopt};
}

// The order is always Ctrl, Opt, Shift, Cmd, Fn, however the hotkey was typed. A group with both
// sides set prints without a side, so Ctrl on both sides with the left Shift gives
// "Ctrl+ShiftLeft". Lower-cased, each of these words is also a name parse_hotkey accepts.
std::string display_string(Modifiers m) {
  std::string out;
  auto add = [&](std::string_view s) {
    if (!out.empty()) out += '+';
    out += s;
  };
  for (size_t g = 0; g < 4; ++g) {
    bool l = m.contains(kGroups[g].left), r = m.contains(kGroups[g].right);
    if (l && r) {
      add(kGroupNames[g].display);
    } else if (l) {
      add(std::string(kGroupNames[g].display) + "Left");
    } else if (r) {
      add(std::string(kGroupNames[g].display) + "Right");
    }
  }
  if (m.contains(Modifiers::FN)) add("Fn");
  return out;
}

std::string display_string(const Hotkey& h) {
  // The placeholder is for a default or cleared Hotkey; parse_hotkey reports an error instead of
  // returning an empty one.
  if (h.modifiers.empty() && !h.key) return "(none)";
  if (h.modifiers.empty()) return std::string(key_name(*h.key));
  if (!h.key) return display_string(h.modifiers);
  return display_string(h.modifiers) + "+" + std::string(key_name(*h.key));
}

// Same group order as the display form but with upper-case names and bars, for example
// "Modifiers(CTRL | SHIFT_LEFT)". The empty set returns early, as it would otherwise print as
// empty brackets.
std::string debug_string(Modifiers m) {
  if (m.empty()) return "Modifiers(0x0)";
  std::string out;
  auto add = [&](std::string_view s) {
    if (!out.empty()) out += " | ";
    out += s;
  };
  for (size_t g = 0; g < 4; ++g) {
    bool l = m.contains(kGroups[g].left), r = m.contains(kGroups[g].right);
    if (l && r) {
      add(kGroupNames[g].debug_both);
    } else if (l) {
      add(kGroupNames[g].debug_left);
    } else if (r) {
      add(kGroupNames[g].debug_right);
    }
  }
  if (m.contains(Modifiers::FN)) add("FN");
  return "Modifiers(" + out + ")";
}

// Prints, for example, "Hotkey { modifiers: Modifiers(CMD), key: Some(K) }", or "key: None" for a
// hotkey made of modifiers only.
std::string debug_string(const Hotkey& h) {
  std::string key = h.key ? "Some(" + std::string(key_name(*h.key)) + ")" : "None";
  return "Hotkey { modifiers: " + debug_string(h.modifiers) + ", key: " + key + " }";
}

// Writes a form that parse_hotkey can read back, with lower-case words and sides as suffixes: the
// left Cmd with K gives "command_left+k". An empty hotkey gives an empty string, which
// parse_hotkey refuses.
std::string to_binding_string(const Hotkey& h) {
  std::string out;
  auto add = [&](std::string_view s) {
    if (!out.empty()) out += '+';
    out += s;
  };
  for (size_t g = 0; g < 4; ++g) {
    bool l = h.modifiers.contains(kGroups[g].left), r = h.modifiers.contains(kGroups[g].right);
    if (l && r) {
      add(kGroupNames[g].binding);
    } else if (l) {
      add(std::string(kGroupNames[g].binding) + "_left");
    } else if (r) {
      add(std::string(kGroupNames[g].binding) + "_right");
    }
  }
  if (h.modifiers.contains(Modifiers::FN)) add("fn");
  // This relies on each row of kKeys listing its own name, lower-cased, among the accepted
  // spellings; a new row that left it out would write bindings that cannot be read back.
  if (h.key) add(lowercase(key_name(*h.key)));
  return out;
}

// Tells whether the held modifiers fit a hotkey. Extra ones count against it: a hotkey with only
// Ctrl does not match while Shift or Fn is also held.
bool modifiers_match(Modifiers hotkey, Modifiers held) {
  if (hotkey.contains(Modifiers::FN) != held.contains(Modifiers::FN)) return false;
  for (const auto& g : kGroups) {
    bool want_l = hotkey.contains(g.left), want_r = hotkey.contains(g.right);
    bool has_l = held.contains(g.left), has_r = held.contains(g.right);
    // A group the hotkey leaves out must not be held at all. With both sides set, either side is
    // enough, so "ctrl" does not require two keys to be pressed. With one side set, that side must
    // be held and the other is ignored.
    bool pass = !want_l && !want_r ? (!has_l && !has_r)
                : want_l && want_r ? (has_l || has_r)
                : want_l           ? has_l
                                   : has_r;
    if (!pass) return false;
  }
  return true;
}

std::optional<Key> keycode_to_key(uint16_t code) {
  static const auto* table = [] {
    // One slot more than the highest macOS code in kKeys, 176 for Dictation. A larger code added
    // there needs a larger array, since the writes below are not bounds-checked.
    auto* t = new std::array<std::optional<Key>, 177>();
    for (size_t i = 0; i < kKeys.size(); ++i)
      if (kKeys[i].mac != kNone) (*t)[static_cast<size_t>(kKeys[i].mac)] = static_cast<Key>(i);
    return t;
  }();
  // Codes beyond the table have no key; codes inside it that no row claims hold an empty optional
  // and give the same answer.
  if (code >= table->size()) return std::nullopt;
  return (*table)[code];
}

std::optional<Key> evdev_to_key(uint16_t code) {
  static const auto* table = [] {
    // Slots for codes 0 to 247, which covers the X server's range: its highest keycode, 255, is
    // evdev 247. The highest code used in kKeys is 194, for F24.
    auto* t = new std::array<std::optional<Key>, 248>();
    for (size_t i = 0; i < kKeys.size(); ++i)
      if (kKeys[i].evdev != kNone) (*t)[static_cast<size_t>(kKeys[i].evdev)] = static_cast<Key>(i);
    return t;
  }();
  if (code >= table->size()) return std::nullopt;
  return (*table)[code];
}

// Empty for keys without a code, such as the mouse buttons. The result is an evdev code, so an X
// keycode needs 8 added: Escape is 1 here and 9 in X.
std::optional<uint16_t> key_to_evdev(Key key) {
  int code = kKeys[static_cast<size_t>(key)].evdev;
  if (code == kNone) return std::nullopt;
  return static_cast<uint16_t>(code);
}

// Modifier keys such as Ctrl and Shift have no row in kKeys, so evdev_to_key does not find them
// and their codes are looked up here.
std::optional<uint32_t> evdev_modifier_flag(uint16_t code) {
  for (const auto& m : kModifierKeys)
    if (m.evdev == code) return m.flag;
  return std::nullopt;
}

// X counts the middle button as 2 and the right one as 3, the other way round from the accepted
// names "mouse2" and "mouse3". Buttons 4 to 7 are scroll wheel movements in X and give no key, so
// the side buttons start at 8.
std::optional<Key> x_button_to_key(uint32_t button) {
  switch (button) {
    case 1:
      return Key::MouseLeft;
    case 2:
      return Key::MouseMiddle;
    case 3:
      return Key::MouseRight;
    case 8:
      return Key::MouseX1;
    case 9:
      return Key::MouseX2;
    default:
      return std::nullopt;
  }
}

}  // namespace velto::nodra_keys
