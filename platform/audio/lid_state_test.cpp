/*
 * Builds a small copy of the ACPI directory tree per case and checks the answer lid_closed gives
 * for it.
 */
#include "platform/audio/lid_state.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velto::platform::audio {
namespace {

using velto::testing_support::TempDir;
using velto::testing_support::write_file;

TEST(LidState, ReadsTheAcpiButtonState) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lids;
    bool closed;
  } cases[] = {
      {"no lid", {}, false},
      {"open", {{"LID0", "state:      open\n"}}, false},
      {"closed", {{"LID0", "state:      closed\n"}}, true},
      {"second lid closed", {{"LID0", "state:      open\n"}, {"LID1", "state:      closed\n"}}, true},
      {"unreadable", {{"LID0", ""}}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The "unreadable" case writes an empty file, so no line can be read from it; "no lid" leaves
    // the root directory empty.
    for (const auto& [lid, state] : c.lids) write_file(dir.path() / lid / "state", state);
    EXPECT_EQ(lid_closed(dir.path()), c.closed) << c.name;
  }
  // A root that does not exist must count as open, not throw.
  EXPECT_FALSE(lid_closed("/nonexistent/acpi/lid"));
}

}  // namespace
}  // namespace velto::platform::audio
