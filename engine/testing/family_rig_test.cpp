// The shared family-test rig: the comparisons the numpy agreement tests rest on must be able to fail.
#include "engine/testing/family_rig.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using velto::engine_testing::max_abs_diff;
using velto::engine_testing::noisy_chirp;
using velto::engine_testing::read_f32_file;

TEST(FamilyRig, LargestDifferenceAndSizeMismatch) {
  struct Case {
    std::vector<float> a, b;
    double want;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 0.0},
      {{1, 2, 3}, {1, 2.5f, 2}, 1.0},
      {{-4}, {4}, 8.0},
      {{1, 2}, {1, 2, 3}, INFINITY},
  };
  for (const auto& c : cases) EXPECT_EQ(max_abs_diff(c.a, c.b), c.want);
}

TEST(FamilyRig, ReadsBackRawFloats) {
  velto::testing_support::TempDir dir;
  const std::vector<float> v = {0.5f, -2.0f, 1e-7f};
  {
    std::ofstream f(dir.path() / "v.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
  EXPECT_EQ(read_f32_file(dir.path() / "v.f32"), v);
  EXPECT_TRUE(read_f32_file(dir.path() / "missing.f32").empty());
}

TEST(FamilyRig, ChirpIsRepeatableAndSeeded) {
  const auto a = noisy_chirp(1600, 200, 1500, 3);
  ASSERT_EQ(a.size(), 1600u);
  EXPECT_EQ(a, noisy_chirp(1600, 200, 1500, 3));
  EXPECT_NE(a, noisy_chirp(1600, 200, 1500, 4));
  // Sample 400 (25 ms): 0.4 sin(2π (200 + 1500·0.025)·0.025) plus noise of at most 0.05.
  EXPECT_NEAR(a[400], 0.4 * std::sin(2 * M_PI * (200 + 1500 * 0.025) * 0.025), 0.05);
}

}  // namespace
