#include "logging/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "logging/file_sink.h"
#include "support/temp_dir.h"

namespace velto::log {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const auto kFixedTime = std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + std::chrono::hours{9} +
                        std::chrono::minutes{5} + std::chrono::seconds{7};

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    uninstall_logger();
    file_log_level = 4;
    webview_log_enabled = false;
  }
  testing_support::TempDir dir_;
  FakeClock clock_;  // outlives the logger, which TearDown removes
};

TEST_F(LoggerTest, LineFormatIsUtcWithTargetAndLevel) {
  EXPECT_EQ(format_line(kFixedTime, Level::Info, "nodra_app_lib::tray", "Recreating tray icon on relaunch"),
            "[2026-01-31][09:05:07][nodra_app_lib::tray][INFO] Recreating tray icon on relaunch");
  EXPECT_EQ(format_line(kFixedTime, Level::Warn, "t", "m"), "[2026-01-31][09:05:07][t][WARN] m");
}

TEST_F(LoggerTest, FileFollowsFileLevelAndFrontendFollowsSwitch) {
  auto path = dir_.path() / "logs" / "velto.log";
  std::vector<std::string> frontend;
  LoggerConfig config;
  config.console = ConsoleFilter::at_level(Level::Off);
  config.file = path;
  config.frontend = [&](const std::string& line, int) { frontend.push_back(line); };
  clock_.set_system_time(kFixedTime);
  config.clock = &clock_;
  ASSERT_TRUE(install_logger(std::move(config)).ok());

  debug("nodra_app_lib::a", "debug {}", 1);
  trace("nodra_app_lib::a", "trace hidden");
  EXPECT_TRUE(frontend.empty());
  webview_log_enabled = true;
  file_log_level = file_level_from_setting_index(4);  // error
  warn("nodra_app_lib::a", "warn hidden");
  error("nodra_app_lib::a", "error shown");
  file_log_level = 200;  // counts as trace
  trace("nodra_app_lib::a", "trace shown");

  EXPECT_EQ(read_file(path),
            "[2026-01-31][09:05:07][nodra_app_lib::a][DEBUG] debug 1\n"
            "[2026-01-31][09:05:07][nodra_app_lib::a][ERROR] error shown\n"
            "[2026-01-31][09:05:07][nodra_app_lib::a][TRACE] trace shown\n");
  ASSERT_EQ(frontend.size(), 2u);
  EXPECT_EQ(frontend[0], "[2026-01-31][09:05:07][nodra_app_lib::a][ERROR] error shown");
}

TEST_F(LoggerTest, RegisteredSecretsNeverReachTheFile) {
  auto path = dir_.path() / "velto.log";
  LoggerConfig config;
  config.console = ConsoleFilter::at_level(Level::Off);
  config.file = path;
  ASSERT_TRUE(install_logger(std::move(config)).ok());
  register_secret("sk-live-123456");
  info("nodra_app_lib::llm_client", "calling with key sk-live-123456 and again sk-live-123456");
  unregister_secret("sk-live-123456");
  auto text = read_file(path);
  EXPECT_EQ(text.find("sk-live"), std::string::npos) << text;
  EXPECT_NE(text.find("with key [REDACTED] and again [REDACTED]"), std::string::npos) << text;
}

TEST_F(LoggerTest, TranscriptTextIsRedactedOutsideDebugMode) {
  set_debug_mode(false);
  EXPECT_EQ(transcript("hello there"), "[REDACTED]");
  set_debug_mode(true);
  EXPECT_EQ(transcript("hello there"), "hello there");
  set_debug_mode(false);
}

TEST_F(LoggerTest, NothingIsWrittenBeforeInstall) {
  info("nodra_app_lib", "dropped");  // must not crash or print
  EXPECT_FALSE(enabled(Level::Error, "nodra_app_lib"));
}

struct RotationCase {
  size_t existing;
  size_t line;
  size_t expected_size;
};

TEST(FileSink, ReplacesTheFileOnlyWhenTheLimitWouldBePassed) {
  const RotationCase cases[] = {
      {499'990, 20, 20},       // would pass 500,000: start again with only the line
      {499'980, 20, 500'000},  // exactly the limit is allowed
      {0, 600'000, 600'000},   // an oversized text still goes whole into an empty file
      {10, 600'000, 600'000},  // ... and replaces a non-empty one
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    auto path = dir.path() / "velto.log";
    {
      std::ofstream(path, std::ios::binary) << std::string(c.existing, 'x');
    }
    auto sink = FileSink::open(path);
    ASSERT_TRUE(sink.ok()) << sink.error();
    (*sink)->write(std::string(c.line, 'y'));
    EXPECT_EQ(std::filesystem::file_size(path), c.expected_size) << c.existing << "+" << c.line;
  }
}

// A link planted at the log's name is never written through, when the log is opened and when
// it starts again at its limit: the name becomes a log of its own, and what the link named (a
// file outside, or nothing) stays as it was.
TEST(FileSink, APlantedLinkAtTheLogIsReplacedNotWrittenThrough) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "velto.log", outside = dir.path() / "outside.txt";
  const auto created = dir.path() / "created-outside.txt";
  for (const auto& target : {outside, created}) {
    SCOPED_TRACE(target.filename().string());
    std::filesystem::remove(path);
    testing_support::write_file(outside, "the user's own file");
    std::filesystem::create_symlink(target, path);
    auto sink = FileSink::open(path, 100);
    ASSERT_TRUE(sink.ok()) << sink.error();
    (*sink)->write("first line\n");
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(testing_support::read_file(path), "first line\n");
    // Planted again while the log is open: the start at the limit does not follow it either.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    (*sink)->write(std::string(120, 'z'));
    EXPECT_EQ(testing_support::read_file(outside), "the user's own file");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(created)));
  }
}

TEST(FileSink, UnwritableFolderIsAnError) {
  auto sink = FileSink::open("/proc/velto-cannot-exist/velto.log");
  EXPECT_FALSE(sink.ok());
}

}  // namespace
}  // namespace velto::log
