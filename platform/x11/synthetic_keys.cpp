#include "platform/x11/synthetic_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <bitset>
#include <map>
#include <mutex>
#include <vector>

#include "utils/clock.h"

namespace velto::platform::x11 {
namespace {

constexpr const char* kAnnouncement = "_VELTO_FAKE_KEYS";
// Events per announcement: a count byte and (keycode, press) pairs fill the message's 20 bytes.
constexpr size_t kPerMessage = 9;
// An announced event may never come: the server makes nothing of a press of a key that is
// already down (the user holds it too). It is forgotten after a while, and the expected ones
// never pile up. The events a batch makes can come a while after it when a grab froze the
// keyboard, but a grab's owner answers within moments.
constexpr size_t kMaxExpected = 256;
constexpr auto kExpectedFor = std::chrono::seconds(2);

// ":0", "unix:0.0" and ":0.0" name one server; its screen does not matter here.
std::string server_of(Display* dpy) {
  std::string name = DisplayString(dpy);
  if (auto colon = name.rfind(':'); colon != std::string::npos) {
    if (auto dot = name.find('.', colon); dot != std::string::npos) name.resize(dot);
    std::string host = name.substr(0, colon);
    if (host == "unix" || host == "localhost") name = name.substr(colon);
  }
  return name;
}

std::mutex& listeners_mu() {
  static std::mutex mu;
  return mu;
}
// Announcement windows by server. Guarded by listeners_mu().
std::map<std::string, std::vector<Window>>& listeners() {
  static auto* m = new std::map<std::string, std::vector<Window>>();
  return *m;
}

// Sends `keys` to the window in as many messages as they need; no keys: the closing message.
void announce(Display* dpy, Window to, Atom type, std::span<const FakeKey> keys) {
  for (size_t at = 0; at < keys.size() || (keys.empty() && at == 0); at += kPerMessage) {
    XEvent ev = {};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = to;
    ev.xclient.message_type = type;
    ev.xclient.format = 8;
    const size_t n = std::min(kPerMessage, keys.size() - at);
    ev.xclient.data.b[0] = static_cast<char>(n);
    for (size_t i = 0; i < n; ++i) {
      ev.xclient.data.b[1 + 2 * i] = static_cast<char>(keys[at + i].keycode);
      ev.xclient.data.b[2 + 2 * i] = keys[at + i].press ? 1 : 0;
    }
    XSendEvent(dpy, to, False, NoEventMask, &ev);
  }
}

}  // namespace

SyntheticKeyFilter::SyntheticKeyFilter(Display* dpy, Reads reads) : dpy_(dpy), reads_(reads), display_(server_of(dpy)) {
  atom_ = XInternAtom(dpy_, kAnnouncement, False);
  XSetWindowAttributes attrs = {};
  window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0,
                          &attrs);
  // The window exists on the server before a sender can learn of it.
  XSync(dpy_, False);
  std::lock_guard lock(listeners_mu());
  listeners()[display_].push_back(window_);
}

SyntheticKeyFilter::~SyntheticKeyFilter() {
  {
    std::lock_guard lock(listeners_mu());
    auto& windows = listeners()[display_];
    windows.erase(std::remove(windows.begin(), windows.end(), window_), windows.end());
  }
  XDestroyWindow(dpy_, window_);
  XFlush(dpy_);
}

bool SyntheticKeyFilter::take_announcement(const XEvent& ev) {
  if (ev.type != ClientMessage || ev.xclient.window != window_ || ev.xclient.message_type != atom_ ||
      ev.xclient.format != 8)
    return false;
  const size_t n = std::min<size_t>(static_cast<unsigned char>(ev.xclient.data.b[0]), kPerMessage);
  // The batch has ended: what a connection that reads only its grabs has not seen by now went
  // elsewhere.
  if (n == 0 && reads_ == Reads::GrabbedKeys) expected_.clear();
  const auto now = real_clock().now();
  for (size_t i = 0; i < n; ++i)
    expected_.push_back({{static_cast<uint8_t>(ev.xclient.data.b[1 + 2 * i]), ev.xclient.data.b[2 + 2 * i] != 0}, now});
  while (expected_.size() > kMaxExpected) expected_.pop_front();
  return true;
}

bool SyntheticKeyFilter::is_synthetic(unsigned keycode, bool press) {
  const auto now = real_clock().now();
  while (!expected_.empty() && now - expected_.front().announced > kExpectedFor) expected_.pop_front();
  const FakeKey key{static_cast<uint8_t>(keycode), press};
  auto it = std::find_if(expected_.begin(), expected_.end(), [&](const Expected& e) { return e.key == key; });
  if (it == expected_.end()) return false;
  expected_.erase(it);
  return true;
}

bool send_fake_keys(Display* dpy, std::span<const FakeKey> keys, std::span<const uint8_t> unless_down) {
  const Atom type = XInternAtom(dpy, kAnnouncement, False);
  XGrabServer(dpy);
  char map[32];
  XQueryKeymap(dpy, map);
  std::bitset<256> down;
  for (int code = 0; code < 256; ++code) down[code] = (map[code / 8] >> (code % 8)) & 1;
  for (uint8_t code : unless_down) {
    if (!down[code]) continue;
    XUngrabServer(dpy);
    XFlush(dpy);
    return false;
  }
  {
    std::lock_guard lock(listeners_mu());
    const std::vector<Window>& windows = listeners()[server_of(dpy)];
    for (Window w : windows) announce(dpy, w, type, keys);
    for (const FakeKey& k : keys) XTestFakeKeyEvent(dpy, k.keycode, k.press ? True : False, CurrentTime);
    // The server hands the fake keys out only once it reads its input queue again, which it
    // leaves alone while this connection holds it: the closing message goes after a round trip
    // past the grab, so it follows every event the keys made (but those of a keyboard a grab
    // keeps frozen).
    XUngrabServer(dpy);
    XSync(dpy, False);
    for (Window w : windows) announce(dpy, w, type, {});
    // A filter's window stays until this is done, so no announcement reaches a destroyed one.
    XSync(dpy, False);
  }
  return true;
}

}  // namespace velto::platform::x11
