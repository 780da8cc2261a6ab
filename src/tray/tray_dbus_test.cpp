// The tray as a desktop's panel sees it: the GTK shell's indicator registers with a StatusNotifier
// watcher on a private session bus, and the menu read over D-Bus is the menu built from the
// snapshot, with its texts, enabled flags, check marks, submenus and Ctrl accelerators; a click
// sent over D-Bus reaches the menu's handler with the item's id.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/shell/shell.h"
#include "platform/shell/testing/status_notifier_host.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"
#include "tray/tray_menu.h"

namespace velto::tray {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The outline without the ids a D-Bus menu does not carry.
std::string without_ids(const std::string& outline) {
  std::string out;
  size_t start = 0;
  while (start < outline.size()) {
    size_t end = outline.find('\n', start);
    std::string line = outline.substr(start, end - start);
    // Lines of a meeting item hold a line break inside their text; they continue the entry.
    const size_t indent = line.find_first_not_of(' ');
    const size_t quote = line.find('\'');
    if (line.substr(indent) != "---" && quote != std::string::npos && (line.find(' ', indent) + 1 == quote))
      line = line.substr(0, indent) + line.substr(quote);
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

class TrayOverDBus : public x11_testing::X11Suite {};

TEST_F(TrayOverDBus, ThePanelSeesTheSnapshotsMenu) {
  testing_support::TempDir home;
  std::string reason;
  auto bus = x11_testing::SessionBus::start(home.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  auto host = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
  ASSERT_TRUE(host) << reason;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  setenv("DISPLAY", display().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);

  TrayMenuState state;
  state.language = "en";
  state.meetings = {{"ev1", "Weekly sync", "Today  3:00 PM - 3:30 PM"}};
  state.notes = {{"n1", "Kick-off"}};
  state.models = {{"m1", "Moonshine"}, {"m2", "Parakeet"}};
  state.selected_model = "m2";
  state.last_transcript_preview = "the cat sat";
  state.show_secure_input_warning = true;
  auto built = build_tray_menu(state, false);
  ASSERT_TRUE(built.ok());

  auto opened = shell::open_gtk_shell({});
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::unique_ptr<shell::Shell> gtk = std::move(opened.value());
  std::mutex mu;
  std::vector<std::string> chosen;
  std::optional<std::string> outline, title, icon, label;
  bool registered = false, clicked = false;
  std::thread steps;
  shell::ShellEvents events;
  events.tray_menu = [&](const std::string& id) {
    std::lock_guard lock(mu);
    chosen.push_back(id);
  };
  auto on_main = [&](std::function<void()> work) {
    std::promise<void> done;
    gtk->run_on_main([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  };
  const fs::path icon_path = fs::path(VELTO_TRAY_ICON_DIR) / "tray_idle_warning.png";
  events.ready = [&] {
    steps = std::thread([&] {
      on_main([&] {
        (void)gtk->create_tray({(fs::path(VELTO_TRAY_ICON_DIR) / "tray_idle.png").string(), kVersionLabel});
        (void)gtk->set_tray_icon(shell::load_png_image(icon_path).value());
        (void)gtk->set_tray_menu(built.value().menu);
        (void)gtk->set_tray_tooltip(built.value().tooltip);
        (void)gtk->set_tray_title(std::string("Standup in 5 min"));
      });
      registered = host->wait_for_item(30s);
      // The exported menu follows the installed one shortly after.
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < end) {
        outline = host->menu_outline();
        if (outline && *outline == without_ids(built.value().menu.outline())) break;
        std::this_thread::sleep_for(50ms);
      }
      title = host->item_property("Title");
      icon = host->item_property("IconName");
      label = host->item_property("XAyatanaLabel");
      clicked = host->click("Moonshine");
      const auto click_end = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < click_end) {
        {
          std::lock_guard lock(mu);
          if (!chosen.empty()) break;
        }
        std::this_thread::sleep_for(20ms);
      }
      gtk->exit(0);
    });
  };
  gtk->run(std::move(events));
  steps.join();

  ASSERT_TRUE(registered) << "the indicator registers with the watcher";
  ASSERT_TRUE(outline);
  EXPECT_EQ(*outline, without_ids(built.value().menu.outline()));
  EXPECT_EQ(title, "Velto v0.1.6 \u2014 \u26a0 Shortcuts blocked: another program has the keyboard");
  ASSERT_TRUE(icon);
  EXPECT_NE(icon->find("tray_idle_warning"), std::string::npos) << *icon;
  EXPECT_EQ(label, "Standup in 5 min");
  EXPECT_TRUE(clicked);
  EXPECT_EQ(chosen, std::vector<std::string>{"model_select:m1"});
}

}  // namespace
}  // namespace velto::tray
