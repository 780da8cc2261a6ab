#include "platform/opener/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velto::opener {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(ProcessOpener, StartsTheProgramWithThePathAsItsOnlyArgument) {
  TempDir dir;
  const auto script = dir.path() / "fake-open";
  const auto out = dir.path() / "argv.txt";
  // Prints to its standard output first: that must go nowhere, not into the test's output.
  write_file(script, "#!/bin/sh\necho noise\nprintf '%s|' \"$@\" > \"" + out.string() + ".tmp\"\nmv \"" +
                         out.string() + ".tmp\" \"" + out.string() + "\"\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  ProcessOpener opener(script.string());
  ASSERT_TRUE(opener.open_path(dir.path() / "a folder").ok());
  // The child runs detached; wait for its file to appear (bounded, not a timing assertion).
  testing_support::eventually([&] { return std::filesystem::exists(out); }, testing_support::kPatience);
  EXPECT_EQ(read_file(out), (dir.path() / "a folder").string() + "|");
}

TEST(ProcessOpener, MissingProgramIsAnError) {
  ProcessOpener opener("/nonexistent/velto-open");
  auto s = opener.open_path("/tmp");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No such file or directory");
}

}  // namespace
}  // namespace velto::opener
