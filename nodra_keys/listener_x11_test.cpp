// The hotkey manager on a private X server: XTest keys reach it with their sides, a registered
// hotkey gives one press and one release and never reaches the focused window, while other keys,
// and a side-specific hotkey's key pressed with the other side, do.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <condition_variable>
#include <mutex>

#include "nodra_keys/listener.h"
#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"

namespace velto::nodra_keys {
namespace {

using namespace std::chrono_literals;

class HotkeysOnX : public x11_testing::X11Suite {};

// Turns an event into text such as "0 pressed", so that a failed comparison is readable.
std::string describe(const HotkeyEvent& e) {
  return std::to_string(e.id.value) + (e.state == HotkeyState::Pressed ? " pressed" : " released");
}

// Checks both ends of each key: the hotkey events the manager queues, and the text that arrives in
// a focused window.
TEST_F(HotkeysOnX, RegisteredHotkeysFireOnceAndNeverReachTheFocusedWindow) {
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::unique_ptr<HotkeyManager> manager;
  // Runs on the state thread after events were queued. Taking mu first means the wake-up cannot
  // fall between the waiter's check and its sleep. The mutex and condition variable are declared
  // before the manager, so they outlive its thread.
  auto created = HotkeyManager::create(platform::keyboard::x11_tap_opener(display()), [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  ASSERT_TRUE(created.ok()) << created.error().message();
  manager = std::move(created.value());
  // Polls on the test's own thread inside the wait condition and returns everything collected
  // since the test began, not just the new events. After 5 seconds it returns what it has, and the
  // comparison fails.
  auto drain = [&](size_t want) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] {
      while (auto e = manager->try_recv()) events.push_back(describe(*e));
      return events.size() >= want;
    });
    return events;
  };
  auto space = manager->register_hotkey(*parse_hotkey("option+space").hotkey);
  auto right_x = manager->register_hotkey(*parse_hotkey("alt_right+x").hotkey);
  auto modifier_only = manager->register_hotkey(*parse_hotkey("ctrl_right").hotkey);
  ASSERT_TRUE(space.ok() && right_x.ok() && modifier_only.ok());
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);

  keys->press(KEY_LEFTALT);
  keys->press(KEY_SPACE);
  keys->press(KEY_SPACE);  // as a held key repeats
  keys->release(KEY_SPACE);
  keys->release(KEY_LEFTALT);
  keys->chord({KEY_RIGHTALT, KEY_X});
  keys->chord({KEY_LEFTALT, KEY_X});  // the other side: reaches the window
  keys->chord({KEY_RIGHTCTRL});       // observed, not swallowed
  keys->chord({KEY_B});
  // Three hotkeys with a press and a release each make six events. The repeated Space, the left
  // Alt with X, and B add none.
  EXPECT_EQ(drain(6), (std::vector<std::string>{"0 pressed", "0 released", "1 pressed", "1 released", "2 pressed",
                                                "2 released"}));
  // The x comes from the left-Alt chord alone: the right-Alt x and both Space presses were
  // swallowed.
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "xb"; })) << window->text();

  // Unregistered: the key goes to the window again.
  ASSERT_FALSE(manager->unregister(space.value()).has_value());
  // The window's text accumulates, so the Space that now gets through turns "xb" into "xb ".
  keys->chord({KEY_LEFTALT, KEY_SPACE});
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "xb "; })) << window->text();
  // Destroying the manager gives up its remaining grabs, so the right-Alt x that was swallowed
  // before now arrives.
  manager.reset();
  keys->chord({KEY_RIGHTALT, KEY_X});
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "xb x"; })) << window->text();
}

TEST_F(HotkeysOnX, AListenerSeesBothSidesOfEachModifier) {
  // Opened before any key is pressed, so that each modifier press comes as an event and is not
  // part of the start state.
  auto listener = KeyboardListener::create(platform::keyboard::x11_tap_opener(display()));
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  keys->press(KEY_RIGHTSHIFT);
  keys->press(KEY_LEFTMETA);
  keys->chord({KEY_F5});
  keys->release(KEY_LEFTMETA);
  keys->release(KEY_RIGHTSHIFT);
  std::vector<KeyEvent> seen;
  // Ends at six events or at the first wait that brings none, so a lost event shows up as a
  // shorter list.
  std::optional<KeyEvent> e;
  while (seen.size() < 6 && listener.value()->recv_timeout(5s, e) == KeyboardListener::Wait::Event) seen.push_back(*e);
  using M = Modifiers;
  // The modifiers build up and shrink again: right Shift, then both, then right Shift, then none.
  // F5 leaves them unchanged and names no changed modifier.
  const std::vector<KeyEvent> expected = {
      {M(M::SHIFT_RIGHT), M(M::SHIFT_RIGHT), true, std::nullopt},
      {M(M::CMD_LEFT), M(M::SHIFT_RIGHT | M::CMD_LEFT), true, std::nullopt},
      {std::nullopt, M(M::SHIFT_RIGHT | M::CMD_LEFT), true, Key::F5},
      {std::nullopt, M(M::SHIFT_RIGHT | M::CMD_LEFT), false, Key::F5},
      {M(M::CMD_LEFT), M(M::SHIFT_RIGHT), false, std::nullopt},
      {M(M::SHIFT_RIGHT), M(), false, std::nullopt},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace velto::nodra_keys
