/*
 * Builds small copies of the kernel's power-supply folder in a temporary directory and checks the
 * answer for each, so the result does not depend on the hardware the test runs on.
 */
#include "platform/power/power_supply.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velto::power {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(PowerSupply, FindsOnlyTheSystemBattery) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path -> contents
    bool battery;
  };
  // "Battery" appears with and without its line end, and both must match because trailing line
  // ends and spaces are stripped.
  const std::vector<Case> cases = {
      {"desktop with mains only", {{"AC/type", "Mains\n"}}, false},
      {"laptop", {{"AC/type", "Mains\n"}, {"BAT0/type", "Battery\n"}}, true},
      {"laptop without scope file", {{"BAT1/type", "Battery"}}, true},
      {"wireless mouse battery", {{"hidpp_battery_0/type", "Battery\n"}, {"hidpp_battery_0/scope", "Device\n"}}, false},
      {"system-scoped battery", {{"BAT0/type", "Battery\n"}, {"BAT0/scope", "System\n"}}, true},
      {"empty class folder", {}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Made even when a case has no files, so that "empty class folder" tests an empty listing and
    // not a missing root.
    std::filesystem::create_directories(dir.path() / "ps");
    for (const auto& [rel, text] : c.files) write_file(dir.path() / "ps" / rel, text);
    auto r = has_internal_battery(dir.path() / "ps");
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.battery) << c.name;
  }
}

TEST(PowerSupply, MissingClassFolderMeansNoBattery) {
  TempDir dir;
  auto r = has_internal_battery(dir.path() / "absent");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace velto::power
