// The built executable started on a desktop whose data folder's disk is full: the user, who may
// have started it from a menu and sees no terminal or log, is told why it cannot start in a
// message box of its own (read here as a screen reader reads it, over the accessibility bus), the
// run ends once the box is closed, and no empty history database is left for the next start to
// take for one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atspi/atspi.h>

#include "lib/testing/desktop_dictation_support.h"
#include "platform/focus/testing/desktop_session.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;

// The names of every element of the accessible application of process `pid`, in tree order
// (a label's name is its text), found on the accessibility bus of this process's session.
std::vector<std::string> accessible_names(pid_t pid, AtspiAccessible** close_button) {
  std::vector<std::string> names;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return names;
  std::function<void(AtspiAccessible*, int)> walk = [&](AtspiAccessible* node, int depth) {
    if (!node || depth > 40) return;
    if (gchar* name = atspi_accessible_get_name(node, nullptr)) {
      names.emplace_back(name);
      if (close_button && !*close_button && std::string(name) == "Close" &&
          atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON)
        *close_button = ATSPI_ACCESSIBLE(g_object_ref(node));
      g_free(name);
    }
    const gint children = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < children; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      walk(child, depth + 1);
      if (child) g_object_unref(child);
    }
  };
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app && static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) walk(app, 0);
    if (app) g_object_unref(app);
  }
  g_object_unref(desktop);
  return names;
}

class DesktopFullDisk : public x11_testing::X11Suite {};

TEST_F(DesktopFullDisk, AStartOnAFullDiskSaysWhyInAMessageBoxAndLeavesNoEmptyDatabase) {
  std::string reason;
  auto bus = focus_testing::start_session_bus(display(), &reason);
  if (!bus) GTEST_SKIP() << "no session bus: " << reason;
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  auto disk = testing_support::SmallDisk::mount(data, 256 << 10, &reason);
  if (!disk) GTEST_SKIP() << reason;
  testing_support::write_file(data / "settings_store.json",
                              R"({"settings": {"onboarding_completed": true, "update_checks_enabled": false}})");
  ASSERT_TRUE(disk->fill());

  // Its windows on the accessibility bus, as a screen reader's user has them.
  auto env = bus->client_environment();
  env["XDG_DATA_HOME"] = root.path().string();
  env["XDG_CONFIG_HOME"] = (root.path() / "config").string();
  env["XDG_CACHE_HOME"] = (root.path() / "cache").string();
  env["VELTO_LOG"] = "debug";
  env["PULSE_SERVER"] = "unix:" + (root.path() / "no-sound-server").string();
  for (const auto& [key, value] : bus->client_environment()) {
    if (value)
      setenv(key.c_str(), value->c_str(), 1);
    else
      unsetenv(key.c_str());
  }
  ASSERT_EQ(atspi_init(), 0);

  // The box closed by the user, or by a stop request (a logout, say) that comes while it is open.
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "a stop request" : "closed by the user");
    VeltoChild velto(data, root.path() / "console.txt");
    velto.start(env, {"--debug"});
    std::optional<x11_testing::XWindowState> box;
    ASSERT_TRUE(eventually(
        [&] {
          box = x11_testing::find_window_by_title(display(), "Velto cannot start");
          return box && box->viewable;
        },
        testing_support::kPatience))
        << velto.console();
    std::vector<std::string> names;
    AtspiAccessible* close = nullptr;
    EXPECT_TRUE(eventually(
        [&] {
          names = accessible_names(velto.pid(), &close);
          return close != nullptr;
        },
        testing_support::kPatience))
        << ::testing::PrintToString(names);
    auto shows = [&](const std::string& text) { return std::find(names.begin(), names.end(), text) != names.end(); };
    EXPECT_TRUE(shows("Failed to initialize history manager")) << ::testing::PrintToString(names);
    EXPECT_TRUE(shows("migration step 1: database or disk is full")) << ::testing::PrintToString(names);
    if (!by_signal) {
      // Drawn by now: the box as the user sees it.
      std::string why;
      EXPECT_TRUE(x11_testing::save_screenshot(
          display(), desktop::testing::DesktopLaunch::artifacts() / "start_on_a_full_disk.png", &why))
          << why;
    }

    // The run waits for the box, then ends as a failed start.
    int early = 0;
    ASSERT_EQ(waitpid(velto.pid(), &early, WNOHANG), 0) << "it ended before the box was closed\n" << velto.console();
    ASSERT_NE(close, nullptr);
    if (by_signal)
      velto.signal(SIGTERM);
    else
      ASSERT_TRUE(atspi_action_do_action(ATSPI_ACTION(close), 0, nullptr));
    g_object_unref(close);
    auto ended = velto.wait_for_exit(testing_support::kPatience);
    ASSERT_TRUE(ended.has_value()) << "the run went on after its box was closed";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << *ended;
    EXPECT_NE(velto.console().find("Failed to initialize history manager: migration step 1: database or disk is full"),
              std::string::npos)
        << velto.console();
    EXPECT_FALSE(fs::exists(data / "history.db"));
    EXPECT_TRUE(fs::exists(disk->filler()));
  }
}

}  // namespace
}  // namespace velto
