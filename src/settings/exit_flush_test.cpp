// The process-wide store saves pending changes when the process exits normally, even when the
// auto-save delay has not passed. Checked with a real child process: this test binary re-run
// with a filter that selects only the child half.
#include <gtest/gtest.h>

#include <cstdlib>

#include "settings/settings_store.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::settings {
namespace {

constexpr const char* kChildDirVar = "VELTO_SETTINGS_EXIT_CHILD";

// Runs only inside the child: changes a setting through the default store and lets the process
// exit straight away.
TEST(DefaultStoreChild, ChangeThenExit) {
  if (!std::getenv(kChildDirVar)) return;  // the parent's run of this binary
  ASSERT_TRUE(update_settings([](AppSettings& s) { s.selected_model = "saved-at-exit"; }).ok());
}

TEST(DefaultStore, PendingChangeIsSavedAtExit) {
  testing_support::TempDir dir;
  testing_support::ProcessOptions options;
  options.env[kChildDirVar] = "1";
  options.env["XDG_DATA_HOME"] = dir.path().string();
  options.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  options.env["XDG_RUNTIME_DIR"] = std::nullopt;
  auto r = testing_support::run_process({"/proc/self/exe", "--gtest_filter=DefaultStoreChild.ChangeThenExit"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto file = dir.path() / "co.mervale.velto" / "settings_store.json";
  ASSERT_TRUE(std::filesystem::exists(file)) << r.out;
  EXPECT_NE(testing_support::read_file(file).find("\"selected_model\": \"saved-at-exit\""), std::string::npos);
}

}  // namespace
}  // namespace velto::settings
