#include "utils/file_bytes.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "support/temp_dir.h"

namespace velto {
namespace {

// Bytes past a read buffer's size and NULs come back unchanged; a missing file and a folder
// give their errno.
TEST(ReadFileBytes, WholeFileOrTheErrno) {
  testing_support::TempDir dir;
  std::string bytes(200'000, 'a');
  bytes[0] = '\0';
  bytes[65536] = 'b';
  bytes.back() = 'z';
  std::ofstream(dir.path() / "f.bin", std::ios::binary) << bytes;
  auto read = read_file_bytes(dir.path() / "f.bin");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, bytes);

  auto missing = read_file_bytes(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
  auto folder = read_file_bytes(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), EISDIR);
}

// A bound refuses a larger file by its size, and a file whose size says nothing while reading it.
TEST(ReadFileBytes, BoundedReadRefusesWhatIsLarger) {
  testing_support::TempDir dir;
  std::ofstream(dir.path() / "f.bin", std::ios::binary) << std::string(100'001, 'x');
  struct Case {
    std::filesystem::path path;
    size_t bound;
    int error;  // 0: read whole
  } cases[] = {
      {dir.path() / "f.bin", 100'001, 0}, {dir.path() / "f.bin", 100'000, EFBIG},
      {dir.path() / "f.bin", 0, EFBIG},   {"/proc/self/status", 1 << 20, 0},  // a size of 0, and a few hundred bytes
      {"/proc/self/status", 16, EFBIG},
  };
  for (const auto& c : cases) {
    auto r = read_file_bytes(c.path, c.bound);
    EXPECT_EQ(r.ok() ? 0 : r.error(), c.error) << c.path << " " << c.bound;
    if (r.ok()) {
      EXPECT_LE(r->size(), c.bound);
    }
  }
}

// A FIFO (no writer ever comes), a socket and a device are refused at once, also behind a link.
TEST(ReadFileBytes, OnlyRegularFilesAreRead) {
  testing_support::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, dir.path() / "link-to-fifo");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir.path() / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const std::filesystem::path& p : {fifo, dir.path() / "link-to-fifo", std::filesystem::path(sock_path),
                                         std::filesystem::path("/dev/null")}) {
    auto r = read_file_bytes(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), kNotRegularFile) << p;
    EXPECT_EQ(regular_file_error(p), kNotRegularFile) << p;
  }
  std::ofstream(dir.path() / "plain") << "x";
  std::filesystem::create_symlink(dir.path() / "plain", dir.path() / "link-to-plain");
  EXPECT_EQ(regular_file_error(dir.path() / "link-to-plain"), 0);
  EXPECT_EQ(regular_file_error(dir.path() / "missing"), ENOENT);
  EXPECT_EQ(regular_file_error(dir.path()), EISDIR);
  ::close(sock);
  EXPECT_EQ(file_error_text(kNotRegularFile), "not a regular file");
  EXPECT_EQ(file_error_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace velto
