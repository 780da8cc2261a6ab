#include "utils/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The file is written whole with the mode asked for, whatever the creation mask, and nothing
// else is left in the folder.
TEST(AtomicFile, WritesAndReplacesWithTheModeAskedFor) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  const mode_t mask = ::umask(0);
  struct Case {
    const char* before;  // nullptr: no file yet
    mode_t mode;
    bool durable = true;
  } cases[] = {
      {nullptr, 0600},        {"old text that is longer than the new one", 0600},       {"x", 0644}, {"y", 0400},
      {nullptr, 0640, false}, {"old text that is longer than the new one", 0600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.durable ? "" : ", not durable"));
    fs::remove(target);
    if (c.before) {
      write_file(target, c.before);
      ::chmod(target.c_str(), 0666);
    }
    ASSERT_TRUE(write_file_atomically(target, "new", {.mode = c.mode, .durable = c.durable}).ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(file_mode(target), c.mode);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  }
  ::umask(mask);
}

// Links planted in the folder are never written through: not at the name a fixed temporary file
// would have had, and not at the target's own name, which becomes a file of its own.
TEST(AtomicFile, PlantedLinksAreNeverFollowed) {
  TempDir dir;
  const fs::path data = dir.path() / "data", outside = dir.path() / "outside.txt";
  fs::create_directories(data);
  const fs::path target = data / "settings_store.json";
  struct Case {
    const char* name;
    fs::path link;  // where the link is planted
    bool durable = true;
  } cases[] = {
      {"at the old temporary name", data / "settings_store.json.tmp"},
      {"at the target", target},
      {"at the target, not durable", target, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data);
    write_file(outside, "the user's own file");
    ::chmod(outside.c_str(), 0644);
    fs::create_symlink(outside, c.link);
    ASSERT_TRUE(write_file_atomically(target, "{\"settings\": {}}", {.durable = c.durable}).ok());
    EXPECT_EQ(read_file(outside), "the user's own file");
    EXPECT_EQ(file_mode(outside), 0644u);
    EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(target), "{\"settings\": {}}");
  }
  // A dangling link at the target's name is replaced the same way, creating nothing it names.
  fs::remove(target);
  fs::create_symlink(dir.path() / "nowhere" / "planted", target);
  ASSERT_TRUE(write_file_atomically(target, "z").ok());
  EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// Something other than a file at the target's name is the user's: it is left as it is, the
// write fails and no temporary file stays behind; so does a write into a missing folder.
TEST(AtomicFile, AnythingButAFileAtTheNameIsRefused) {
  TempDir dir;
  const fs::path target = dir.path() / "store.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::file_type type;
  } cases[] = {
      {"folder", [&] { fs::create_directories(target / "inside"); }, fs::file_type::directory},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, fs::file_type::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    c.make();
    Status s = write_file_atomically(target, "text");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), ErrorCode::InvalidArgument);
    EXPECT_NE(s.error().find(target.string()), std::string::npos) << s.error();
    EXPECT_EQ(fs::symlink_status(target).type(), c.type);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
  }
  Status missing = write_file_atomically(dir.path() / "no-folder" / "x.json", "text");
  EXPECT_EQ(missing.code(), ErrorCode::NotFound) << missing.error();
}

// A write that fails part way (the disk takes no more) leaves the old file and no temporary one.
TEST(AtomicFile, AFailedWriteLeavesTheOldFile) {
  TempDir dir;
  const fs::path target = dir.path() / "credentials.json";
  write_file(target, "old");
  Status s;
  {
    testing_support::ScopedFileSizeLimit limit(4);
    s = write_file_atomically(target, "a text longer than four bytes");
  }
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"credentials.json"});
}

// A new file is made only where nothing is: a file, a link to one and a dangling link are all
// left as they are, and what they name is not touched.
TEST(AtomicFile, ANewFileNeverReplacesAnything) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  write_file(outside, "mine");
  write_file(dir.path() / "taken.json", "kept");
  fs::create_symlink(outside, dir.path() / "link.json");
  fs::create_symlink(dir.path() / "absent.txt", dir.path() / "dangling.json");
  for (const char* name : {"taken.json", "link.json", "dangling.json"}) {
    auto made = write_new_file(dir.path() / name, "copy");
    ASSERT_TRUE(made.ok()) << name << ": " << made.error();
    EXPECT_FALSE(*made) << name;
  }
  EXPECT_EQ(read_file(dir.path() / "taken.json"), "kept");
  EXPECT_EQ(read_file(outside), "mine");
  EXPECT_FALSE(fs::exists(dir.path() / "absent.txt"));

  auto made = write_new_file(dir.path() / "fresh.json", "copy", 0640);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_EQ(read_file(dir.path() / "fresh.json"), "copy");
  EXPECT_EQ(file_mode(dir.path() / "fresh.json"), 0640u);
}

// A file written in place is opened only when it is the application's own: a symbolic link at
// the name (to a file, or dangling), a second name of a file elsewhere, a FIFO or a folder are
// refused before anything is created, cut or written, whatever the open asks for; a file of its
// own opens and takes what is written, in a linked folder too.
TEST(AtomicFile, FilesWrittenInPlaceNeverFollowAPlantedLink) {
  TempDir dir;
  const fs::path data = dir.path() / "data", outside = dir.path() / "outside.txt";
  const fs::path name = data / "model.bin.partial";
  struct Case {
    const char* what;
    std::function<void()> plant;
    int error;
  } cases[] = {
      {"a link to a file", [&] { fs::create_symlink(outside, name); }, ELOOP},
      {"a dangling link", [&] { fs::create_symlink(dir.path() / "made-outside.txt", name); }, ELOOP},
      {"a second name of a file", [&] { fs::create_hard_link(outside, name); }, EMLINK},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, EINVAL},
      {"a folder", [&] { fs::create_directories(name); }, EISDIR},
  };
  const int opens[] = {O_WRONLY | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT, O_RDWR};
  for (const auto& c : cases) {
    for (const int flags : opens) {
      SCOPED_TRACE(std::string(c.what) + ", flags " + std::to_string(flags));
      fs::remove_all(data);
      fs::remove(dir.path() / "made-outside.txt");
      fs::create_directories(data);
      write_file(outside, "the user's own file");
      c.plant();
      errno = 0;
      const int fd = open_own_file(name, flags);
      EXPECT_EQ(fd, -1);
      if (fd >= 0) ::close(fd);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
      EXPECT_EQ(read_file(outside), "the user's own file");
      EXPECT_FALSE(fs::exists(dir.path() / "made-outside.txt"));
    }
  }
  // The application's own file, in a folder reached through a link: appended to, and cut.
  fs::remove_all(data);
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", data);
  write_file(name, "abc");
  for (const auto& [flags, want] : {std::pair{O_WRONLY | O_APPEND, "abcdef"}, std::pair{O_WRONLY | O_TRUNC, "def"}}) {
    const int fd = open_own_file(name, flags);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "def", 3), 3);
    ::close(fd);
    EXPECT_EQ(read_file(dir.path() / "real" / "model.bin.partial"), want);
  }
  const int fresh = open_own_file(data / "new.wav", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fresh, 0) << std::strerror(errno);
  ::close(fresh);
  EXPECT_EQ(file_mode(data / "new.wav") & 0077, 0u);
}

}  // namespace
}  // namespace velto
