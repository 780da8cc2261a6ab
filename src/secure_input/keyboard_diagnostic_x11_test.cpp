// The diagnostic's listener over the keyboard hook on a private X server: what a user types and
// clicks arrives as the inputs the diagnostic counts, and reaches the focused window as before.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <thread>

#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"
#include "secure_input/keyboard_diagnostic.h"

namespace velto::secure_input {
namespace {

using namespace std::chrono_literals;

class DiagnosticOnX : public x11_testing::X11Suite {};

std::string describe(const ObservedInput& in) {
  if (!in.has_key) return "modifier";
  return std::string(in.mouse_button ? "mouse" : "key") + (in.pressed ? " down" : " up");
}

TEST_F(DiagnosticOnX, KeysModifiersAndClicksArriveAndStillReachTheWindow) {
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  auto listen = keyboard_hook_listeners(platform::keyboard::x11_tap_opener(display()));
  auto listener = listen();
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  keys->chord({KEY_A});
  keys->chord({KEY_LEFTSHIFT});
  // The middle button: the keyboard hook leaves plain left and right clicks to the pointer.
  keys->button(2, true);
  keys->button(2, false);

  std::vector<std::string> seen;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (seen.size() < 6 && std::chrono::steady_clock::now() < end) {
    if (auto in = (*listener)->try_recv())
      seen.push_back(describe(*in));
    else
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"key down", "key up", "modifier", "modifier", "mouse down", "mouse up"}));
  // The listener swallows nothing.
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "a"; })) << window->text();

  auto no_display = keyboard_hook_listeners(platform::keyboard::x11_tap_opener(":9999"))();
  EXPECT_FALSE(no_display.ok());
}

}  // namespace
}  // namespace velto::secure_input
