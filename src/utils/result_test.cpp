#include "utils/result.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return make_error("not positive");
  return v;
}

TEST(Result, CarriesValueOrErrorWithContext) {
  auto good = parse_positive(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);

  auto bad = parse_positive(-1).with_context("reading count");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "reading count: not positive");

  Status s = make_error("disk full");
  EXPECT_EQ(std::move(s).with_context("saving").error(), "saving: disk full");
  EXPECT_TRUE(Status::success().ok());
}

}  // namespace
}  // namespace velto
