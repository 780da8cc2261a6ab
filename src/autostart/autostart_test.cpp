/*
 * Checks on a temporary directory that the entry file exists exactly when the setting is on, and
 * that a failed enable ends in a log message.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::autostart {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, TheEntryFollowsTheSetting) {
  testing_support::TempDir dir;
  shell::AutostartEntry entry(dir.path() / "autostart", "co.mervale.velto", "Velto", "/usr/bin/velto");
  // The repeated values check that applying the same setting twice changes nothing.
  for (bool on : {true, true, false, false, true}) {
    apply_autostart_setting(entry, on);
    EXPECT_EQ(fs::exists(entry.path()), on);
  }
}

TEST(Autostart, AFailureIsLoggedAndTheRunGoesOn) {
  testing_support::TempDir dir;
  testing_support::write_file(dir.path() / "autostart", "a file where the folder should be");
  shell::AutostartEntry entry(dir.path() / "autostart", "co.mervale.velto", "Velto", "/usr/bin/velto");
  // Created before the call so that it is in place when the warning is written.
  testing_support::LogCapture logs;
  apply_autostart_setting(entry, true);
  EXPECT_TRUE(logs.contains("Failed to apply autostart setting (enabled=true): "));
}

}  // namespace
}  // namespace velto::autostart
