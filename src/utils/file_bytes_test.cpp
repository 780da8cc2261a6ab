#include "utils/file_bytes.h"

#include <errno.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velto
