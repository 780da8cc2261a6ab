/*
 * Sends fake key and button events over one X connection that the object owns from open until its
 * destructor. XSync after an event makes the server take it before the call returns, which keeps
 * events in call order.
 */
#include "platform/x11_testing/xtest_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <vector>

#include "platform/x11/x_display.h"

namespace velto::x11_testing {

std::unique_ptr<XTestKeyboard> XTestKeyboard::open(const std::string& display) {
  Display* dpy = platform::x11::open_display(display);
  if (!dpy) return nullptr;
  int event, error, major, minor;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  return std::unique_ptr<XTestKeyboard>(new XTestKeyboard(dpy));
}

XTestKeyboard::~XTestKeyboard() { XCloseDisplay(dpy_); }

void XTestKeyboard::press(uint16_t evdev) {
  // X keycodes are evdev codes plus 8: evdev 30 is sent as keycode 38.
  XTestFakeKeyEvent(dpy_, evdev + 8u, True, CurrentTime);
  XSync(dpy_, False);
}

void XTestKeyboard::release(uint16_t evdev) {
  XTestFakeKeyEvent(dpy_, evdev + 8u, False, CurrentTime);
  XSync(dpy_, False);
}

void XTestKeyboard::release_after(uint16_t evdev, std::chrono::milliseconds after) {
  // The server suspends this connection's requests during the delay, so the XSync below returns
  // only once it has passed.
  XTestFakeKeyEvent(dpy_, evdev + 8u, False, static_cast<unsigned long>(after.count()));
  XSync(dpy_, False);
}

void XTestKeyboard::chord(std::initializer_list<uint16_t> evdev_codes) {
  std::vector<uint16_t> keys(evdev_codes);
  for (uint16_t k : keys) press(k);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) release(*it);
}

void XTestKeyboard::button(unsigned number, bool down) {
  XTestFakeButtonEvent(dpy_, number, down ? True : False, CurrentTime);
  XSync(dpy_, False);
}

}  // namespace velto::x11_testing
