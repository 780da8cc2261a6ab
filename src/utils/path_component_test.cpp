#include "utils/path_component.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

// Each stored name either names one entry of the folder, or is refused whole: never a path that
// climbs out of it, starts over at the root, or reaches below it.
TEST(PathComponent, OnlyOneEntryOfTheFolderIsANameInsideIt) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"velto-1.wav", true},
      {"n1718000000000", true},
      {"a b.wav", true},
      {"..wav", true},
      {"...", true},
      {".hidden", true},
      {"r\xc3\xa9union", true},
      {"back\\slash", true},  // a plain character on Linux
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"../../../../../../../../../../tmp/victim", false},
      {"a/..", false},
      {"a/b", false},
      {"x/", false},
      {"/", false},
      {"/etc/passwd", false},
      {std::string("a\0b", 3), false},
      {std::string("..\0", 3), false},
  };
  const fs::path dir = "/data/recordings";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(is_plain_path_component(c.name), c.plain);
    auto path = path_inside(dir, c.name, "the meeting id");
    ASSERT_EQ(path.ok(), c.plain);
    if (c.plain) {
      EXPECT_EQ(path->parent_path(), dir);
      EXPECT_EQ(path->filename().string(), c.name);
    } else {
      EXPECT_EQ(path.code(), ErrorCode::InvalidArgument);
    }
  }
}

TEST(PathComponent, TheRefusalNamesTheStoredTextAndTheFolderWithoutItsControlCharacters) {
  auto refused = path_inside("/data/recordings", "../x\n[INFO] forged\xff", "the meeting id");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the meeting id \"../x?[INFO] forged\xef\xbf\xbd\" would leave /data/recordings");
}

}  // namespace
}  // namespace velto
