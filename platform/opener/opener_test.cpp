#include "platform/opener/opener.h"

#include <gtest/gtest.h>
#include <signal.h>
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
using velto::FakeClock;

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

// A program that gives up says why, in the words of xdg-open's exit codes; one that ends well,
// or is still running when the window has passed (a file manager xdg-open became), opened it.
TEST(ProcessOpener, ACheckedOpenSaysWhyTheProgramGaveUp) {
  TempDir dir;
  struct Case {
    const char* body;
    const char* error;  // empty: opened
  } cases[] = {
      {"exit 3", "no program on this computer opens it"}, {"exit 2", "it does not exist"},
      {"exit 4", "the program that opens it failed"},     {"exit 9", "the opener ended with code 9"},
      {"kill -KILL $$", "it was stopped by signal 9"},    {"exit 0", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto script = dir.path() / ("open-" + std::to_string(n++));
    write_file(script, std::string("#!/bin/sh\n") + c.body + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // A clock that never moves: only the program's end answers.
    ProcessOpener opener(script.string(), std::make_shared<FakeClock>());
    const Status s = opener.open_path_checked(dir.path());
    EXPECT_EQ(s.ok() ? std::string() : s.error(), c.error);
  }
  // Still running when the window has passed.
  const auto stays = dir.path() / "stays-open";
  const auto pid_file = dir.path() / "stays-open.pid";
  write_file(stays, "#!/bin/sh\necho $$ > \"" + pid_file.string() + "\"\nexec sleep 30\n");
  ASSERT_EQ(chmod(stays.c_str(), 0755), 0);
  auto clock = std::make_shared<FakeClock>();
  ProcessOpener opener(stays.string(), clock);
  std::thread user([&] {
    clock->await_waiting();
    clock->advance(kOpenFailureWindow);
  });
  EXPECT_TRUE(opener.open_path_checked(dir.path()).ok());
  user.join();
  testing_support::eventually([&] { return !read_file(pid_file).empty(); }, testing_support::kPatience);
  kill(std::stoi(read_file(pid_file)), SIGKILL);
}

TEST(ProcessOpener, MissingProgramIsAnError) {
  ProcessOpener opener("/nonexistent/velto-open");
  auto s = opener.open_path("/tmp");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No such file or directory");
}

}  // namespace
}  // namespace velto::opener
