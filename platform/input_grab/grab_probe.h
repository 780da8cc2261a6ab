#pragma once
// Whether another program holds the keyboard: the Linux stand-in for macOS Secure Input. While
// a program keeps an active keyboard grab (a screen locker, a password prompt, an open menu),
// every key goes to it alone and the shortcuts other programs grabbed stop firing.
//
// `open_x11_grab_probe` watches the X display; `ScriptedGrabProbe` (fake_grab_probe.h) answers
// from a script.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/result.h"

namespace velto::platform::input_grab {

struct GrabHolder {
  int32_t pid = 0;
  std::string name;  // the executable's name
};

class KeyboardGrabProbe {
 public:
  virtual ~KeyboardGrabProbe() = default;
  // True while another program holds an active grab of the keyboard. Any thread.
  virtual bool keyboard_grabbed() = 0;
  // The program that holds it, when the probe can tell.
  virtual std::optional<GrabHolder> holder() = 0;
  // How often the input focus moved to another window, as far as the readings of
  // keyboard_grabbed() saw it. Any thread.
  virtual uint64_t focus_moves() = 0;
  // How many grabs of another program the readings of keyboard_grabbed() saw begin: one that
  // ended and another that began between two readings count as two, where the readings alone
  // show one grab going on. Any thread.
  virtual uint64_t grabs_begun() = 0;
};

// A probe on the named X display ($DISPLAY when empty); an error when it cannot be opened. It
// cannot name the holder: the X protocol does not say who grabbed.
Result<std::unique_ptr<KeyboardGrabProbe>> open_x11_grab_probe(const std::string& display_name);

}  // namespace velto::platform::input_grab
