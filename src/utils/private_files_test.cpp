/*
 * Checks on real files that an existing tree is tightened without following links, and that the
 * creation mask is narrowed, remembered and handed on. Modes are compared as permission bits read
 * back from the file system. The mask test changes state of the whole process, so its steps depend
 * on their order.
 */
#include "utils/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  // Zeroed so that a failed lstat yields mode 0, which matches none of the expected modes.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(PrivateFiles, AnOldDataFolderBecomesTheUsersAlone) {
  testing_support::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data / "recordings" / "meeting");
  // The chmod calls below set the starting modes explicitly, because the modes at creation depend
  // on the umask the tests run under.
  std::ofstream(data / "history.db") << "x";
  std::ofstream(data / "recordings" / "meeting" / "me.wav") << "x";
  std::ofstream(tmp.path() / "outside.txt") << "x";
  fs::create_symlink(tmp.path() / "outside.txt", data / "link");
  ::chmod((data / "history.db").c_str(), 0644);
  ::chmod((data / "recordings" / "meeting" / "me.wav").c_str(), 0666);
  ::chmod((data / "recordings").c_str(), 0755);
  ::chmod((tmp.path() / "outside.txt").c_str(), 0644);

  ASSERT_TRUE(make_private(data).ok());
  struct Case {
    fs::path path;
    unsigned mode;
  } cases[] = {{data, 0700},
               {data / "history.db", 0600},
               {data / "recordings", 0700},
               {data / "recordings" / "meeting", 0700},
               {data / "recordings" / "meeting" / "me.wav", 0600},
               // A link is not followed out of the folder.
               {tmp.path() / "outside.txt", 0644}};
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
  // A missing folder is made, private.
  ASSERT_TRUE(make_private(tmp.path() / "new" / "data").ok());
  // Only the last folder is checked: make_private sets modes on dir and what lies below it, not on
  // parents it creates.
  EXPECT_EQ(mode_of(tmp.path() / "new" / "data"), 0700u);
}

TEST(PrivateFiles, NewFilesArePrivateAndStartedProgramsGetTheUsersMask) {
  // This needs g_inherited still unset, so it must run before any call of
  // make_created_files_private in the process.
  EXPECT_EQ(with_inherited_umask({"xdg-open", "https://example.org"}),
            (std::vector<std::string>{"xdg-open", "https://example.org"}));
  // A fixed mask makes the remembered value predictable; the runner's own is put back at the end.
  const mode_t before = ::umask(022);
  make_created_files_private();
  make_created_files_private();  // the second call keeps the user's mask
  testing_support::TempDir tmp;
  std::ofstream(tmp.path() / "new.db") << "x";
  fs::create_directory(tmp.path() / "folder");
  // The stream asks for 0666 and the folder for 0777; clearing the bits of 077 leaves 0600 and
  // 0700.
  EXPECT_EQ(mode_of(tmp.path() / "new.db"), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "folder"), 0700u);
  EXPECT_EQ(inherited_umask(), std::optional<mode_t>(022));
  // The shell characters must come back as one untouched element after the script, not as part of
  // it.
  const auto argv = with_inherited_umask({"xdg-open", "a b; $(rm -rf x)"});
  EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", "umask 0022 && exec \"$0\" \"$@\"", "xdg-open",
                                            "a b; $(rm -rf x)"}));
  ::umask(before);
}

}  // namespace
}  // namespace velto
