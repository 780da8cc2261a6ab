#pragma once
// The keyboard tap: observes every key and mouse-button press and release on the display, with
// the physical key that made it, and keeps chosen key combinations from reaching the focused
// window.
//
// On X11 the observation is XInput 2 raw events on the root window, which the server sends
// whatever window has the focus and whoever grabs the keyboard. Keeping a key away is a passive
// grab of (key, modifier state), one per Lock/NumLock variant, in synchronous mode: when the
// grab fires the keyboard waits until the handler decides, and a key it does not want is
// replayed to the focused window as if nothing had grabbed it. That is how a side-specific
// hotkey is swallowed for its own side only: the server's modifier state cannot tell left from
// right, the handler (which follows the physical keys) can. While a swallowed key is held down,
// the server sends every keyboard event to the tap until that key is released, and none of them
// as a raw event: the tap reports those core events instead, so a modifier let go before the
// swallowed key is still seen going up.
//
// Bare modifier keys are never grabbed: that would take every key typed with the modifier.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyboard/keyboard_types.h"
#include "utils/result.h"

namespace velto::platform::keyboard {

struct TapInput {
  enum class Kind : uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp };
  Kind kind = Kind::KeyDown;
  uint32_t code = 0;  // evdev key code, or X button number (1 left, 2 middle, 3 right, 8, 9)
};

// Called on the tap's own thread only. It must answer quickly and never wait for work of the
// tap's owner: the keyboard of the whole display can be frozen while `swallow` runs.
class TapHandler {
 public:
  virtual ~TapHandler() = default;
  // Once, before any input: the keys (evdev codes) already down when the tap started.
  virtual void on_start(const std::vector<uint16_t>& keys_down) = 0;
  // Every key and button press and release, in the server's order. A key held down repeats as
  // further KeyDown inputs.
  virtual void on_input(const TapInput& input) = 0;
  // A grabbed key went down (after its on_input) while the server's modifier state held these
  // groups. True keeps it, and its release, from the focused window.
  virtual bool swallow(uint16_t key, uint8_t held_groups) = 0;
};

class KeyTap {
 public:
  // Releases every grab, stops the tap's thread and waits for it.
  virtual ~KeyTap() = default;
  // Replaces the set of grabbed combinations and returns once the server holds them. A
  // combination that another program already grabs is left out (and logged): it still reaches
  // the handler, and that program as well. Answers the combinations left out so. Any thread but
  // the tap's own.
  virtual std::vector<KeyGrab> set_grabs(const std::vector<KeyGrab>& grabs) = 0;
};

// Opens a tap; the handler must outlive it.
using TapOpener = std::function<Result<std::unique_ptr<KeyTap>>(TapHandler& handler)>;

// A tap on the named X display ($DISPLAY when empty). Fails when the display cannot be opened or
// lacks XInput 2.2.
Result<std::unique_ptr<KeyTap>> open_x11_key_tap(const std::string& display_name, TapHandler& handler);
TapOpener x11_tap_opener(std::string display_name = {});

}  // namespace velto::platform::keyboard
