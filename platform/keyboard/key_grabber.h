#pragma once
// System-wide key combinations that report their presses and releases: the service behind the
// shell implementation of global shortcuts. A grabbed combination reaches only this service,
// never the focused window.
//
// A combination is a key with a set of modifier groups, either side of each (left or right
// Control both count as Control). Holding the key does not repeat: one press, one release. On
// X11 it is a passive key grab per Lock/NumLock variant, with detectable auto-repeat so a held
// key sends no releases until it comes up.

#include <functional>
#include <memory>
#include <string>

#include "platform/keyboard/keyboard_types.h"
#include "utils/result.h"

namespace velto::platform::keyboard {

struct KeyCombo {
  uint16_t key = 0;     // evdev code
  uint8_t groups = 0;   // ModifierGroup bits
  friend auto operator<=>(const KeyCombo&, const KeyCombo&) = default;
};

class KeyGrabber {
 public:
  // Called on the grabber's own thread for each press and release of a grabbed combination.
  // It may call grab and ungrab (they then run at once).
  using Listener = std::function<void(const KeyCombo& combo, bool pressed)>;

  // Releases every grab, stops the thread and waits for it.
  virtual ~KeyGrabber() = default;
  // Takes the combination; returns once the server answered. Fails when another program holds it
  // ("the key combination is held by another program").
  virtual Status grab(const KeyCombo& combo) = 0;
  // Gives the combination back; fails when it was not grabbed here.
  virtual Status ungrab(const KeyCombo& combo) = 0;
};

// A grabber on the named X display ($DISPLAY when empty).
Result<std::unique_ptr<KeyGrabber>> open_x11_key_grabber(const std::string& display_name,
                                                         KeyGrabber::Listener listener);

}  // namespace velto::platform::keyboard
