/*
 * Runs the simulator against an X display, with a receiver window reporting the text and keys that
 * reach it, and checks the failure to open a display.
 */
#include <gtest/gtest.h>

#include "platform/input/input_simulator.h"
#include "platform/x11_testing/x11_test_env.h"

namespace velto::platform::input {
namespace {

using x11_testing::ReceiverWindow;

class XTestSimulatorTest : public x11_testing::X11Suite {};

TEST_F(XTestSimulatorTest, TypesUnicodeTextIntoTheFocusedWindow) {
  auto window = ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  auto sim = open_xtest_simulator(display());
  ASSERT_TRUE(sim.ok()) << sim.error();
  // ASCII with shifted characters, Latin-1, and characters no key of the layout produces.
  const std::string text = "Hello, World! 42 café Grüße привет 你好";
  // The text has eleven distinct characters beyond ASCII, so even if the layout has none of them
  // they fit in one run when 16 spare codes were found.
  ASSERT_TRUE((*sim)->enter_text(text).ok());
  // Key events reach the window asynchronously, so the test waits for the whole text instead of
  // reading it once.
  EXPECT_TRUE(window->wait_for([&](const std::string& t) { return t == text; })) << window->text();
}

TEST_F(XTestSimulatorTest, KeysAndLayoutLookup) {
  auto window = ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  auto sim = open_xtest_simulator(display());
  ASSERT_TRUE(sim.ok());
  auto v = (*sim)->key_code_for_char(U'v');
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE((*sim)->key_code_for_char(U'ж').has_value());
  ASSERT_TRUE((*sim)->click_code(*v).ok());
  ASSERT_TRUE((*sim)->key_down(Key::Control).ok());
  ASSERT_TRUE((*sim)->key_down(Key::Return).ok());
  ASSERT_TRUE((*sim)->key_up(Key::Return).ok());
  ASSERT_TRUE((*sim)->key_up(Key::Control).ok());
  // The click gives a plain "v"; Return pressed while Control is down shows up as one chord.
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "v<Ctrl+Return>"; })) << window->text();
  // 3 lies below 8, the lowest X key code.
  EXPECT_FALSE((*sim)->click_code(3).ok());
}

TEST(XTestSimulatorOpenTest, MissingDisplayIsAnError) {
  auto sim = open_xtest_simulator(":9999");
  ASSERT_FALSE(sim.ok());
  EXPECT_EQ(sim.error(), "cannot open the X display");
}

}  // namespace
}  // namespace velto::platform::input
