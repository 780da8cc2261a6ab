/*
 * Turns key presses and text into XTest key events on one X connection, which the simulator owns
 * and closes. Key events go through fake(), which sends them straight away or, while
 * send_unless_held runs its callback, collects them in batch_. Text is split into runs: characters
 * the layout cannot type are first put on key codes that were empty at construction, recorded in
 * scratch_, and then the run is typed. The class takes no lock of its own, so callers must keep
 * its calls from overlapping.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; the project has a type of that name.
#undef Status

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "platform/input/input_simulator.h"
#include "platform/x11/synthetic_keys.h"
#include "platform/x11/x_display.h"
#include "utils/utf8.h"

namespace velto::platform::input {

std::string_view key_name(Key key) {
  switch (key) {
    case Key::Control: return "Control";
    case Key::Shift: return "Shift";
    case Key::Alt: return "Alt";
    case Key::Meta: return "Meta";
    case Key::Insert: return "Insert";
    case Key::Return: return "Return";
  }
  return "?";
}

namespace {

KeySym keysym_for(Key key) {
  switch (key) {
    case Key::Control: return XK_Control_L;
    case Key::Shift: return XK_Shift_L;
    case Key::Alt: return XK_Alt_L;
    case Key::Meta: return XK_Super_L;
    case Key::Insert: return XK_Insert;
    case Key::Return: return XK_Return;
  }
  return NoSymbol;
}

// Latin-1 keysyms equal their code points, so é (U+00E9) is 0xE9. Other characters use X's Unicode
// keysyms, the code point with 0x01000000 added: 你 (U+4F60) becomes 0x01004F60.
KeySym keysym_for_char(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u | c);
}

class XTestSimulator : public InputSimulator {
 public:
  explicit XTestSimulator(Display* dpy) : dpy_(dpy) { find_spare_codes(); }
  ~XTestSimulator() override {
    // Scratch key codes keep their keysym until now so late readers of the events still resolve them.
    for (KeyCode code : spare_) {
      // Every borrowed code is emptied, used or not, so the server's keymap does not keep this
      // simulator's characters after it closes.
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy_, code, 1, &none, 1);
    }
    XSync(dpy_, False);
    XCloseDisplay(dpy_);
  }

  Status key_down(Key key) override { return send(keysym_for(key), true, key_name(key)); }
  Status key_up(Key key) override { return send(keysym_for(key), false, key_name(key)); }

  Status click_code(uint16_t code) override {
    // X key codes run from 8 to 255. Without this check the cast to eight bits would wrap, and 300
    // would press key 44.
    if (code < 8 || code > 255) return make_error(fmt::format("key code {} is out of range", code));
    const x11::FakeKey keys[] = {{static_cast<uint8_t>(code), true}, {static_cast<uint8_t>(code), false}};
    fake(keys);
    return Status::success();
  }

  Result<bool> send_unless_held(const std::vector<uint16_t>& held, const std::function<Status()>& keys) override {
    // From here until the reset, fake() appends to batch_ instead of sending, so the callback's
    // key_down, key_up and click_code calls only collect events.
    batch_.emplace();
    Status made = keys();
    std::vector<x11::FakeKey> batch = std::move(*batch_);
    // Batch mode ends before the result is looked at, so a failed callback does not leave later
    // key calls collecting silently.
    batch_.reset();
    // A chord that cannot be made whole is not begun: no modifier is left down.
    if (!made) return std::move(made).take_error();
    std::vector<uint8_t> watched;
    // Evdev codes become X key codes by adding 8: 29 is watched as 37. Codes above 247 have no X
    // key code and are left out.
    for (uint16_t key : held)
      if (key + 8 <= 255) watched.push_back(static_cast<uint8_t>(key + 8));
    return x11::send_fake_keys(dpy_, batch, watched);
  }

  // Types the text run by run. An error in a later run leaves the earlier runs already typed.
  Status enter_text(std::string_view utf8) override {
    auto chars = utf8_decode_lossy(utf8);
    size_t i = 0;
    while (i < chars.size()) {
      // Borrow scratch keys for a whole run of text before typing it: remapping between key
      // events races with clients that look the mapping up late.
      size_t end = i;
      std::set<KeySym> needed;
      for (; end < chars.size(); ++end) {
        KeySym sym = keysym_for_char(chars[end]);
        if (layout_position(sym) || scratch_.count(sym)) continue;
        // A run ends before the character that would need one more new scratch key than there are
        // spare codes. With 16 spares, the 17th distinct new character starts the next run.
        if (!needed.count(sym) && needed.size() == spare_.size()) break;
        needed.insert(sym);
      }
      // An empty run means that not even one character could be given a key, which happens when
      // there are no spare codes. Returning here also keeps the outer loop from spinning without
      // progress.
      if (end == i) return make_error(fmt::format("no key can type U+{:04X}", static_cast<uint32_t>(chars[i])));
      for (KeySym sym : needed) map_scratch(sym, needed);
      // The server must have handled the new mappings before the first key event that relies on
      // them.
      XSync(dpy_, False);
      for (; i < end; ++i) {
        Status s = type_char(chars[i]);
        if (!s) return s;
      }
      XSync(dpy_, False);
    }
    return Status::success();
  }

  std::vector<uint16_t> keys_down() override {
    char map[32];
    XQueryKeymap(dpy_, map);
    std::vector<uint16_t> down;
    // The server's answer is one bit per key code. Key code 37 is bit 5 of byte 4 and is reported
    // as evdev 29.
    for (int code = 8; code < 256; ++code)
      if (map[code / 8] & (1 << (code % 8))) down.push_back(static_cast<uint16_t>(code - 8));
    return down;
  }

  std::optional<uint16_t> key_code_for_char(char32_t c) override {
    KeySym sym = keysym_for_char(c);
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    // The key must give the character without Shift: 'V' finds the same key as 'v' but yields
    // nothing, since its first level is 'v'.
    if (code == 0 || XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym) return std::nullopt;
    return code;
  }

 private:
  Status send(KeySym sym, bool down, std::string_view name) {
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) return make_error(fmt::format("the keyboard layout has no {} key", name));
    const x11::FakeKey key[] = {{code, down}};
    fake(key);
    return Status::success();
  }

  // Sends the keys at once, or keeps them for the batch being made.
  void fake(std::span<const x11::FakeKey> keys) {
    if (batch_) {
      batch_->insert(batch_->end(), keys.begin(), keys.end());
      return;
    }
    (void)x11::send_fake_keys(dpy_, keys);
  }

  // Where the layout types `sym` without other groups: key code and whether Shift is needed.
  std::optional<std::pair<KeyCode, bool>> layout_position(KeySym sym) {
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    // Borrowed codes do not count as part of the layout; scratch_ alone says what they hold at the
    // moment.
    if (code == 0 || std::find(spare_.begin(), spare_.end(), code) != spare_.end()) return std::nullopt;
    if (XkbKeycodeToKeysym(dpy_, code, 0, 0) == sym) return std::make_pair(code, false);
    if (XkbKeycodeToKeysym(dpy_, code, 0, 1) == sym) return std::make_pair(code, true);
    return std::nullopt;
  }

  Status type_char(char32_t c) {
    KeySym sym = keysym_for_char(c);
    KeyCode code = 0;
    bool shift = false;
    if (auto pos = layout_position(sym)) {
      code = pos->first;
      shift = pos->second;
    } else if (auto it = scratch_.find(sym); it != scratch_.end()) {
      code = it->second;
    } else {
      return make_error(fmt::format("no key can type U+{:04X}", static_cast<uint32_t>(c)));
    }
    KeyCode shift_code = XKeysymToKeycode(dpy_, XK_Shift_L);
    std::vector<x11::FakeKey> keys;
    if (shift) keys.push_back({shift_code, true});
    keys.push_back({code, true});
    keys.push_back({code, false});
    if (shift) keys.push_back({shift_code, false});
    fake(keys);
    return Status::success();
  }

  // Key codes without any keysym, borrowed for characters the layout cannot type.
  void find_spare_codes() {
    int min_code = 0, max_code = 0, per = 0;
    XDisplayKeycodes(dpy_, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    if (!map) return;
    // Searches downwards from the highest code and keeps at most 16. A code qualifies only if all
    // its `per` entries are NoSymbol.
    for (int code = max_code; code >= min_code && spare_.size() < 16; --code) {
      bool empty = true;
      for (int k = 0; k < per; ++k) empty = empty && map[(code - min_code) * per + k] == NoSymbol;
      if (empty) spare_.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
  }

  // Puts `sym` on the next spare key, evicting a scratch keysym not in `keep`.
  void map_scratch(KeySym sym, const std::set<KeySym>& keep) {
    for (size_t tries = 0; tries < spare_.size(); ++tries) {
      // The counter persists between calls, so spares are reused in rotation: with 16 of them, a
      // count of 17 picks index 1.
      KeyCode code = spare_[next_spare_++ % spare_.size()];
      auto holder = std::find_if(scratch_.begin(), scratch_.end(), [&](const auto& e) { return e.second == code; });
      if (holder != scratch_.end()) {
        if (keep.count(holder->first)) continue;
        scratch_.erase(holder);
      }
      // The same keysym goes on both levels, so the key gives it with or without Shift.
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(dpy_, code, 2, syms, 1);
      scratch_[sym] = code;
      return;
    }
  }

  Display* dpy_;
  // While send_unless_held makes its batch: the key events collected so far.
  std::optional<std::vector<x11::FakeKey>> batch_;
  std::vector<KeyCode> spare_;
  size_t next_spare_ = 0;
  std::map<KeySym, KeyCode> scratch_;
};

}  // namespace

Result<std::unique_ptr<InputSimulator>> open_xtest_simulator(const std::string& display_name) {
  Display* dpy = x11::open_display(display_name);
  if (!dpy) return make_error("cannot open the X display");
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    // No simulator owns the connection yet, so it has to be closed here.
    XCloseDisplay(dpy);
    return make_error("the X server lacks the XTest extension");
  }
  return std::unique_ptr<InputSimulator>(new XTestSimulator(dpy));
}

}  // namespace velto::platform::input
