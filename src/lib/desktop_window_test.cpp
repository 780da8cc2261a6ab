// The desktop window end to end: the real executable on a private X server and a private session
// bus opens its main window with the embedded page, the page's command reaches the dispatcher and
// its answer comes back to the page, and a second launch hands its command line to the first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::eventually;

class DesktopWindow : public x11_testing::X11Suite {};

TEST_F(DesktopWindow, MainWindowShowsItsPageAndThePageReachesTheCommands) {
  testing_support::TempDir root;
  const fs::path data = root.path() / "data" / "co.mervale.velto";
  const fs::path runtime = root.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(data);
  std::ofstream(data / "settings_store.json") << R"({"settings":{"theme":"dark","show_tray_icon":true}})";
  const std::map<std::string, std::optional<std::string>> env_changes = {
      {"XDG_DATA_HOME", (root.path() / "data").string()},
      {"XDG_CONFIG_HOME", (root.path() / "config").string()},
      {"XDG_CACHE_HOME", (root.path() / "cache").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"HOME", root.path().string()},
      {"DISPLAY", display()},
      {"NO_AT_BRIDGE", "1"},
      {"PULSE_SERVER", "unix:/nonexistent"},
      {"VELTO_LOG", "debug"},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  // Everything the child needs is prepared before fork.
  testing_support::ChildEnvironment env(env_changes);
  const std::string exe = testing_support::velto_executable().string();
  const char* argv[] = {"/usr/bin/dbus-run-session", "--", exe.c_str(), "--debug", nullptr};
  const std::string console = (root.path() / "console.txt").string();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);
    int out_fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    execve(argv[0], const_cast<char* const*>(argv), env.envp());
    _exit(127);
  }
  auto log = [&] { return testing_support::read_file(data / "logs" / "velto.log"); };
  auto logged = [&](const std::string& line, std::chrono::milliseconds timeout = 60s) {
    return eventually([&] { return log().find(line) != std::string::npos; }, timeout);
  };

  // The page asks for the settings, and the dispatcher's answer goes back to it.
  bool answered = logged("window main gets the answer of get_app_settings");
  EXPECT_TRUE(log().find("window main calls get_app_settings") != std::string::npos) << log();
#ifdef VELTO_PLACEHOLDER_PAGES
  // The placeholder page reports the theme it received.
  answered = answered && logged(R"(window main emits placeholder-ready: {"theme":"dark"})");
#endif
  // The page paints its answer: text brings many more colours than an empty window.
  const bool painted = x11_testing::wait_for_painted_screen(display(), 16, 30s);
  std::string reason;
  const fs::path shot = testing_support::velto_executable().parent_path().parent_path() / "artifacts" /
                        "desktop_main_window.png";
  const bool saved = x11_testing::save_screenshot(display(), shot, &reason);

  // A second launch forwards its command line and ends.
  testing_support::ProcessOptions second_options;
  second_options.env = env_changes;
  second_options.timeout = 60s;
  auto second = testing_support::run_process({exe, "--toggle-transcription"}, second_options);
  const bool reached = logged(R"(Second launch: ["velto", "--toggle-transcription"])", 20s) ||
                       logged("--toggle-transcription\"]", 1s);

  // The main page lists the models at start: the model registry answers it.
  const bool models = logged("window main gets the answer of get_available_models", 30s) &&
                      logged("window main gets the answer of get_current_model", 5s);

  // The compute-device warm-up reports what it found.
  const bool devices = logged("sonvex initialized with", 30s) || logged("sonvex compute devices are unavailable", 1s);
  testing_support::end_process_group(pid);
  const std::string all = log();
  EXPECT_TRUE(answered) << all << testing_support::read_file(console);
  EXPECT_TRUE(painted) << "the main window never showed its page";
  EXPECT_TRUE(saved) << reason;
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(reached) << all;
  EXPECT_TRUE(devices) << all;
  EXPECT_TRUE(models) << all;
  EXPECT_EQ(all.find("Refused"), std::string::npos) << all;
  // The page's own console: nothing it needed was refused or failed.
  const std::string out = testing_support::read_file(console);
  EXPECT_EQ(out.find("CONSOLE SECURITY ERROR"), std::string::npos) << out;
  EXPECT_EQ(out.find("CONSOLE JS ERROR"), std::string::npos) << out;
}

}  // namespace
}  // namespace velto
