/*
 * Follows one family of tokens through a cancel in the middle, a wake from another thread and a
 * child made too late.
 */
#include "managers/model/cancellation_token.h"

#include <gtest/gtest.h>

#include <thread>

namespace velto::models {
namespace {

TEST(CancellationTokenTest, ParentReachesChildrenButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken child = parent.child_token();
  CancellationToken grandchild = child.child_token();
  child.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  CancellationToken sibling = parent.child_token();
  std::thread t([&] { parent.cancel(); });
  // True whether the cancel lands before or during the wait.
  EXPECT_TRUE(sibling.wait_for(std::chrono::seconds(10)));
  t.join();
  EXPECT_TRUE(parent.child_token().is_cancelled());
  CancellationToken copy = parent;
  EXPECT_TRUE(copy.same_as(parent));
  EXPECT_FALSE(copy.same_as(child));
  // Nothing cancels this token, so the wait runs out and returns false.
  EXPECT_FALSE(CancellationToken().wait_for(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace velto::models
