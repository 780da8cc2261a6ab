// The desktop run over its whole life, through the real executable on a private X server: the
// web engine's garbage collector, running without pause, never reaches the signals that start
// dictations, and the run still answers a second launch and ends on SIGTERM.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/desktop_dictation_support.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;

std::map<std::string, std::optional<std::string>> desktop_env(const fs::path& root, const std::string& display) {
  return {{"XDG_DATA_HOME", root.string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"DISPLAY", display},
          {"VELTO_LOG", "debug"},
          {"NO_AT_BRIDGE", "1"},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
}

// Counts the lines of a growing file that hold a text, reading only what was added since.
class LineCounter {
 public:
  LineCounter(fs::path path, std::string what) : path_(std::move(path)), what_(std::move(what)) {}
  size_t count() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // an unfinished last line is read again next time
      offset_ += line.size() + 1;
      if (line.find(what_) != std::string::npos) ++count_;
    }
    return count_;
  }

 private:
  fs::path path_;
  std::string what_;
  size_t offset_ = 0;
  size_t count_ = 0;
};

// Whether one of the process's threads carries this name (as the kernel keeps it: 15 bytes).
bool has_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
    if (read_text(task.path() / "comm").find(name) != std::string::npos) return true;
  return false;
}

class DesktopLifecycle : public x11_testing::X11Suite {};

TEST_F(DesktopLifecycle, TheWebEnginesCollectorNeverReachesTheDictationSignals) {
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  fs::create_directories(data);
  std::ofstream(data / "settings_store.json")
      << R"({"settings":{"onboarding_completed":true,"update_checks_enabled":false,"show_whats_new_on_update":false}})";
  auto env = desktop_env(root.path(), display());
  env["PULSE_SERVER"] = "unix:/nonexistent";
  // Every process of the web engine collects without pause and logs each collection.
  env["JSC_collectContinuously"] = "1";
  env["JSC_logGC"] = "1";
  VeltoChild velto(data, root.path() / "console.txt");
  velto.start(env, {"--debug"});
  ASSERT_TRUE(velto.logged("Signal handlers registered", 60s)) << velto.log();
  ASSERT_TRUE(velto.logged("window main gets the answer of get_app_settings", 60s)) << velto.log();
  // The application's own process collects too, on its main thread's stack among others.
  EXPECT_TRUE(has_thread(velto.pid(), "Continuous GC"));
  // Thousands of collections, each of which stops the threads it scans.
  LineCounter collections(root.path() / "console.txt", "GC END");
  const bool collected = eventually([&] { return collections.count() >= 3000; }, 180s, std::chrono::milliseconds(200));
  EXPECT_TRUE(collected) << collections.count() << " collections";

  // A second launch is answered by the running instance's main thread.
  testing_support::ProcessOptions second;
  second.env = env;
  second.timeout = 60s;
  auto launched = testing_support::run_process({testing_support::velto_executable().string()}, second);
  EXPECT_EQ(launched.exit_code, 0) << launched.err;
  EXPECT_TRUE(velto.logged("Second launch: ", 30s)) << velto.log();

  velto.signal(SIGTERM);
  const auto status = velto.wait_for_exit(30s);
  const std::string all = velto.log();
  EXPECT_TRUE(status.has_value()) << "SIGTERM did not end the run\n" << all;
  if (status) EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // No collection ever started a dictation.
  EXPECT_EQ(all.find("Received SIGUSR"), std::string::npos) << all;
  EXPECT_EQ(all.find("TranscribeAction::start"), std::string::npos) << all;
}

}  // namespace
}  // namespace velto
