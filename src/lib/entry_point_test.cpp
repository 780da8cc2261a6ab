// Runs the built executable to check which role each command line selects.
#include <gtest/gtest.h>

#include "lib/roles.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using testing_support::run_process;
using testing_support::velto_executable;

TEST(RoleChoice, TableOfCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Role role;
  } cases[] = {
      {{}, Role::Desktop},
      {{"--transcribe-worker"}, Role::TranscribeWorker},
      {{"--transcribe-worker", "--cpu-only"}, Role::TranscribeWorker},
      {{"--cpu-only", "--transcribe-worker"}, Role::Desktop},
      {{"--transcribe-worker=1"}, Role::Desktop},
      {{"--transcribe-workers"}, Role::Desktop},
      {{"mcp"}, Role::McpServer},
      {{"mcp", "--debug"}, Role::Desktop},
      {{"MCP"}, Role::Desktop},
      {{"--mute-guard", "/home/u/.local/share/co.mervale.velto"}, Role::MuteGuard},
      {{"--mute-guard"}, Role::Desktop},
      {{"--mute-guard", "a", "b"}, Role::Desktop},
      {{"--clipboard-keeper", "/home/u/.local/share/co.mervale.velto"}, Role::ClipboardKeeper},
      {{"--clipboard-keeper"}, Role::Desktop},
      {{"--clipboard-keeper", "a", "b"}, Role::Desktop},
      {{"\xff\xfe"}, Role::Desktop},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"velto"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(choose_role(argv), c.role) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

class Executable : public ::testing::Test {
 protected:
  testing_support::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), velto_executable().string());
    testing_support::ProcessOptions options;
    options.env["XDG_DATA_HOME"] = home_.path().string();
    options.env["VELTO_LOG"] = std::nullopt;
    // Should a desktop run start after all, it reaches no display, session bus or sound server.
    options.env["DISPLAY"] = std::nullopt;
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    options.env["XDG_RUNTIME_DIR"] = home_.path().string();
    options.env["PULSE_SERVER"] = "unix:" + (home_.path() / "no-sound-server").string();
    // A desktop run lasts until it is stopped; the commands here all end on their own.
    options.timeout = std::chrono::seconds(20);
    return run_process(args, options);
  }
  testing_support::TempDir home_;
};

TEST_F(Executable, HelpGoesToStdoutWithStatusZero) {
  auto r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Velto - voice typing that understands Hinglish"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(Executable, RejectedCommandLinesExitTwoWithMessageOnStderr) {
  const std::vector<std::string> rejected[] = {
      {"--cpu-only", "--transcribe-worker"}, {"mcp", "--debug"}, {"MCP"}, {"--transcribe-worker=yes"},
      {"--version"}, {"--repeat"}, {"--debug=false"}, {"--repeat=", "--list-models"},
  };
  for (const auto& args : rejected) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
    EXPECT_TRUE(r.out.empty()) << args[0] << ": " << r.out;
  }
}

// An empty model after "=" leaves "--list-models" a switch: the run is headless and ends on its
// own instead of starting the desktop (which would run until stopped).
TEST_F(Executable, EmptyValueAfterEqualsKeepsTheNextSwitch) {
  auto r = run({"--model=", "--list-models"});
  EXPECT_FALSE(r.timed_out) << "the desktop started";
  EXPECT_NE(r.exit_code, 2) << r.err;
}

// The worker and MCP roles never reach the desktop parser, whatever they then answer.
TEST_F(Executable, RoleArgumentsBypassTheDesktopParser) {
  const std::vector<std::string> role_lines[] = {{"--transcribe-worker", "--cpu-only", "--anything"}, {"mcp"}};
  for (const auto& args : role_lines) {
    auto r = run(args);
    EXPECT_NE(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err.find("Run with --help"), std::string::npos) << args[0] << ": " << r.err;
  }
}

}  // namespace
}  // namespace velto
