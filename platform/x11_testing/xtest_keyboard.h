#pragma once
// Presses and releases physical keys and mouse buttons on a test's X server through the XTest
// extension, as a user at the keyboard would. Keys are Linux evdev codes (the X keycode minus 8).

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace velto::x11_testing {

class XTestKeyboard {
 public:
  // Null when the display cannot be opened or lacks XTest.
  static std::unique_ptr<XTestKeyboard> open(const std::string& display);
  ~XTestKeyboard();

  // Each call reaches the server before it returns.
  void press(uint16_t evdev);
  void release(uint16_t evdev);
  // The server holds the release back for `after` (its own timer, not the test's) before it
  // processes it, so the time since the previous key event is exact.
  void release_after(uint16_t evdev, std::chrono::milliseconds after);
  // Presses the keys in order, then releases them in reverse order.
  void chord(std::initializer_list<uint16_t> evdev_codes);
  void button(unsigned number, bool down);

 private:
  explicit XTestKeyboard(Display* dpy) : dpy_(dpy) {}
  Display* dpy_;
};

}  // namespace velto::x11_testing
