// Both keyboard implementations on a private X server, as the running application uses them:
// XTest keys pressed on the display reach the dispatcher as exactly one press and one release of
// the binding, the focused window never sees the shortcut, and other keys still reach it. Binding
// capture reports the keys with their sides.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"
#include "shortcut/shortcuts.h"
#include "shortcut/testing/shortcut_fixture.h"

namespace velto::shortcut {
namespace {

using settings::AppSettings;
using settings::KeyboardImplementation;
using testing::ShortcutFixture;

class ShortcutsOnX : public x11_testing::X11Suite {};

TEST_F(ShortcutsOnX, EachImplementationDeliversOnePressAndOneRelease) {
  for (KeyboardImplementation impl : {KeyboardImplementation::NodraKeys, KeyboardImplementation::Shell}) {
    SCOPED_TRACE(settings::to_text(impl));
    auto window = x11_testing::ReceiverWindow::open(display());
    ASSERT_TRUE(window);
    auto keys = x11_testing::XTestKeyboard::open(display());
    ASSERT_TRUE(keys);
    {
      ShortcutFixture f([impl](AppSettings& s) { s.keyboard_implementation = impl; }, std::nullopt, display());
      initialize_shortcuts(*f.app);
      ASSERT_EQ(f.settings().keyboard_implementation, impl);
      keys->press(KEY_LEFTALT);
      keys->press(KEY_SPACE);
      keys->press(KEY_SPACE);  // as a held key repeats
      keys->release(KEY_SPACE);
      keys->release(KEY_LEFTALT);
      keys->chord({KEY_B});
      auto entries = f.target->wait_for(2);
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_NE(entries[0].find("input transcribe "), std::string::npos);
      EXPECT_NE(entries[0].find(" pressed "), std::string::npos);
      EXPECT_NE(entries[1].find(" released "), std::string::npos);
      EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "b"; })) << window->text();
      EXPECT_EQ(f.target->entries().size(), 2u);
    }
    // With the application gone the shortcut's keys reach the window again.
    keys->chord({KEY_LEFTALT, KEY_SPACE});
    EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "b "; })) << window->text();
  }
}

TEST_F(ShortcutsOnX, CaptureReportsKeysWithTheirSides) {
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  ShortcutFixture f(nullptr, std::nullopt, display());
  initialize_shortcuts(*f.app);
  ASSERT_TRUE(start_nodra_keys_recording(*f.app, "transcribe").ok());
  keys->press(KEY_RIGHTCTRL);
  keys->press(KEY_LEFTSHIFT);
  keys->press(KEY_K);
  keys->release(KEY_K);
  keys->release(KEY_LEFTSHIFT);
  keys->release(KEY_RIGHTCTRL);
  auto events = f.events->wait_for("nodra-keys-event", 6);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[2]["hotkey_string"], "ctrl_right+shift_left+k");
  EXPECT_EQ(events[2]["key"], "k");
  ASSERT_TRUE(stop_nodra_keys_recording(*f.app).ok());
}

}  // namespace
}  // namespace velto::shortcut
