#pragma once
// Key events this process fakes through XTest, told apart from the user's by its own keyboard
// listeners, so that a paste's Ctrl+V never presses, releases or taps one of the user's shortcuts.
//
// X reports a faked key exactly like a typed one (on a virtual display both even come from the
// same device). So the sender announces what it fakes: before each batch of fake key events it
// sends a client message carrying the batch's events to a small window of every listening
// connection of this process on that display. The server delivers those messages and the key
// events in the order it handled the requests, and the batch is sent under a server grab, so no
// other program's request comes between the announcement and the keys. A listener crosses each
// announced event off as it arrives; what it was not told of is the user's.
//
// The server makes no event for a press of a key that is already down, and a connection that
// reads keys only while it grabs them never sees the others: an announced event that does not
// come must be forgotten, or it would later take one of the user's keys for its own. So a
// closing message follows each batch. A listener that reads every key (the raw events) may get
// a batch's events after it, when a grab froze the keyboard meanwhile; it forgets them after a
// moment instead.

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace velto::platform::x11 {

struct FakeKey {
  uint8_t keycode = 0;  // X keycode
  bool press = true;
  friend bool operator==(const FakeKey&, const FakeKey&) = default;
};

// The listening side: one per connection that reads key events, used only on the thread that
// drives that connection.
class SyntheticKeyFilter {
 public:
  enum class Reads {
    EveryKey,    // every key event reaches the connection, though perhaps after the batch
    GrabbedKeys  // only the keys of its grabs, while they last, and never late
  };
  // Creates the announcement window on `dpy` and makes it known to this process's senders on
  // the same display.
  SyntheticKeyFilter(Display* dpy, Reads reads);
  // Forgets the window (no sender reaches it afterwards) and destroys it.
  ~SyntheticKeyFilter();
  SyntheticKeyFilter(const SyntheticKeyFilter&) = delete;
  SyntheticKeyFilter& operator=(const SyntheticKeyFilter&) = delete;

  // True when `ev` is a sender's announcement; its events are then expected.
  bool take_announcement(const XEvent& ev);
  // True when a key event is one of the announced ones (it is crossed off): this process made it.
  bool is_synthetic(unsigned keycode, bool press);

 private:
  Display* dpy_;
  Reads reads_;
  unsigned long window_ = 0;
  unsigned long atom_ = 0;
  std::string display_;
  struct Expected {
    FakeKey key;
    std::chrono::steady_clock::time_point announced;
  };
  std::deque<Expected> expected_;
};

// Fakes `keys` on `dpy` through XTest, in order, announced to every filter of this process on the
// same display, and waits until the server has handled them. When one of `unless_down` (X
// keycodes) is down, nothing is sent and the answer is false. Call it on the thread that drives
// `dpy`.
bool send_fake_keys(Display* dpy, std::span<const FakeKey> keys, std::span<const uint8_t> unless_down = {});

}  // namespace velto::platform::x11
