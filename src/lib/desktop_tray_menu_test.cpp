// The tray's menu drawn by a desktop panel, through the built executable on a private X server
// with a window manager, a session bus and a tray host: a panel holds the keyboard while it shows
// the menu and says so over the menu protocol, so a menu read for longer than a grab takes to
// count as sustained warns of nothing, whether the panel says "opened" and "closed" (Qt's and
// GNOME's panels) or only asks AboutToShow (libdbusmenu's, which draws the menu here). Another
// program's grab still warns, and the log names the binding as the keyboard reads it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/testing/desktop_dictation_support.h"
#include "lib/testing/user_desktop_suite.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/shell/testing/status_notifier_host.h"
#include "platform/shell/testing/tray_panel.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

// Xlib's Status macro would hide the project's Status in files batched after this one.
#undef Status

namespace velto {
namespace {

using namespace desktop_testing;

constexpr const char* kHeldByMenu = "Keyboard held for 3s by a menu of this process: the shortcuts stay as they are";
constexpr const char* kSustained = "Keyboard grab held for 3s \u2014 keyed shortcuts are blocked; activating fallback";
constexpr const char* kQuietTitle = "Velto v0.1.6";

// The log's lines that hold `part`.
std::vector<std::string> lines_with(const std::string& log, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

class DesktopTrayMenu : public UserDesktopSuite {};

TEST_F(DesktopTrayMenu, APanelsOpenMenuIsNoOtherProgramHoldingTheKeyboard) {
  std::string reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
  ASSERT_TRUE(tray) << reason;
  // The user types in another program's window: the watch sees grabs from its focus.
  auto editor = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(editor);
  // The focus is settled once the window manager holds the window active too.
  ASSERT_TRUE(eventually([&] {
    return x11_testing::active_window(display()) == editor->window_id() &&
           x11_testing::focused_window(display()) == editor->window_id();
  }));
  const fs::path data = root.path() / "co.mervale.velto";
  // The keyboard hook, whose bindings the fallback shadows once another program holds the keyboard.
  prepare_dictation_data(
      data, [](settings::AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::NodraKeys; });
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), bus->address());
  ASSERT_TRUE(velto.logged("nodra-keys shortcuts initialized", 60s) && tray->wait_for_item(30s)) << velto.log();
  ASSERT_TRUE(eventually([&] { return tray->item_property("Title") == kQuietTitle; }, 30s));
  // Until a grab has lasted as long as the watch counts: a menu's own word for it, or the fallback.
  auto held_long = [&](size_t menus_before) {
    return eventually(
        [&] {
          const std::string log = velto.log();
          return occurrences(log, kHeldByMenu) > menus_before || log.find(kSustained) != std::string::npos;
        },
        60s);
  };

  // A panel that says "opened" and "closed".
  ASSERT_TRUE(tray->open_menu(display())) << velto.log();
  EXPECT_TRUE(held_long(0)) << velto.log();
  EXPECT_EQ(tray->item_property("Title"), kQuietTitle);
  EXPECT_TRUE(tray->close_menu());

  // libdbusmenu's panel, which draws the menu (GTK grabs the keyboard for it) and only asks
  // AboutToShow.
  {
    auto service = tray->item_service();
    auto path = tray->item_property("Menu");
    ASSERT_TRUE(service && path);
    shell::testing::PanelMenu panel(display(), bus->address(), *service, *path);
    ASSERT_TRUE(panel.shown(30s)) << "the panel never showed the menu";
    EXPECT_TRUE(held_long(1)) << velto.log();
    EXPECT_TRUE(x11_testing::wait_for_painted_screen(display(), 8, 20s));
    EXPECT_TRUE(x11_testing::save_screenshot(
        display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_tray_menu_held_open.png", &reason))
        << reason;
    EXPECT_EQ(tray->item_property("Title"), kQuietTitle);
    EXPECT_EQ(tray->menu_outline().value_or("").find("\u26a0"), std::string::npos) << tray->menu_outline().value_or("");
  }
  const std::string after_menus = velto.log();
  EXPECT_EQ(after_menus.find(kSustained), std::string::npos) << after_menus;
  EXPECT_EQ(after_menus.find("Keyboard-grab fallback"), std::string::npos) << after_menus;

  // Another program (a screen locker, say) takes the keyboard with no menu shown: that warns, and
  // the fallback's lines name the binding as the keyboard does.
  Display* prompt = XOpenDisplay(display().c_str());
  ASSERT_NE(prompt, nullptr);
  XSetWindowAttributes locker{};
  locker.override_redirect = True;
  locker.background_pixel = 0x202020;
  const Window prompt_window = XCreateWindow(prompt, DefaultRootWindow(prompt), 100, 100, 300, 120, 0, CopyFromParent,
                                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &locker);
  XMapRaised(prompt, prompt_window);
  XSync(prompt, False);
  ASSERT_TRUE(eventually([&] {
    return XGrabKeyboard(prompt, prompt_window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  }));
  XSync(prompt, False);
  EXPECT_TRUE(velto.logged(kSustained, 60s)) << velto.log();
  EXPECT_TRUE(eventually([&] { return tray->item_property("Title") != kQuietTitle; }, 30s));
  XUngrabKeyboard(prompt, CurrentTime);
  XCloseDisplay(prompt);
  EXPECT_TRUE(eventually([&] { return tray->item_property("Title") == kQuietTitle; }, 30s))
      << tray->item_property("Title").value_or("");
  const std::string all = velto.log();
  EXPECT_NE(all.find("Keyboard-grab fallback: could not cover 'transcribe' ('Ctrl+Alt+Space'): "
                     "Couldn't register shortcut 'Ctrl+Alt+Space'"),
            std::string::npos)
      << all;
  for (const auto& line : lines_with(all, "Keyboard-grab fallback"))
    EXPECT_EQ(line.find("option"), std::string::npos) << line;
  for (const auto& line : lines_with(all, "Couldn't register"))
    EXPECT_EQ(line.find("option"), std::string::npos) << line;
  const int status = velto.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

}  // namespace
}  // namespace velto
