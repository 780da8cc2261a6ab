/*
 * Takes an entry through its life in a temporary folder, then checks the Exec quoting and the
 * refusal of line breaks. The user's real autostart folder is never used.
 */
#include "platform/shell/autostart_entry.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velto::shell {
namespace {

TEST(AutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
  testing_support::TempDir dir;
  // The autostart subfolder does not exist yet, so enable() has to create it. The space in the
  // executable's path shows that quoting keeps it one argument.
  AutostartEntry entry(dir.path() / "autostart", "co.mervale.velto", "Velto", "/opt/Velto App/velto");
  EXPECT_FALSE(entry.is_enabled().value());
  ASSERT_TRUE(entry.disable().ok());  // nothing to remove is fine
  ASSERT_TRUE(entry.enable().ok());
  EXPECT_TRUE(entry.is_enabled().value());
  EXPECT_EQ(entry.path(), dir.path() / "autostart" / "co.mervale.velto.desktop");
  const std::string text = testing_support::read_file(entry.path());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Velto App/velto\"\n"), std::string::npos) << text;
  ASSERT_TRUE(entry.enable().ok());  // again: the same file
  ASSERT_TRUE(entry.disable().ok());
  EXPECT_FALSE(entry.is_enabled().value());
}

// The expected values are the raw text in the file, after both escaping passes: $ becomes \$ in
// the first and \\$ in the second, and one backslash ends as four.
TEST(AutostartEntry, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    const char* arg;
    const char* exec;
  } cases[] = {
      {"/usr/bin/velto", R"("/usr/bin/velto")"},
      {"/a b/velto", R"("/a b/velto")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$HOME", R"("/a\\$HOME")"},
      {"/a`x`", R"("/a\\`x\\`")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%", R"("/100%%")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.exec) << c.arg;
}

TEST(AutostartEntry, ALineBreakInThePathIsRefused) {
  testing_support::TempDir dir;
  AutostartEntry entry(dir.path(), "id", "Velto", "/tmp/x\nExec=/bin/evil");
  EXPECT_FALSE(entry.enable().ok());
  // The refusal must also leave no file behind.
  EXPECT_FALSE(entry.is_enabled().value());
}

}  // namespace
}  // namespace velto::shell
