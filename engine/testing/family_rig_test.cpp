// The shared family-test rig: the comparisons the numpy agreement tests rest on must be able to fail.
#include "engine/testing/family_rig.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/testing/test_family.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::LoadedModel;
using velto::engine_testing::load_with_session;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::noisy_chirp;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::ScopedEnv;
using velto::engine_testing::ScopedTestSwitch;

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

// One LoadedModel loaded again takes the new file's model and a session on it; a load that
// fails leaves it empty rather than with a session of the model it held before.
TEST(FamilyRig, LoadingAgainReplacesModelAndSession) {
  velto::engine_testing::register_test_family();
  velto::testing_support::TempDir dir;
  velto::engine_testing::TestModelSpec small, large;
  small.variant = "small";
  large.variant = "large";
  ASSERT_TRUE(velto::engine_testing::write_test_model(dir.path() / "small.gguf", small));
  ASSERT_TRUE(velto::engine_testing::write_test_model(dir.path() / "large.gguf", large));
  struct Step {
    const char* file;
    transcribe_status want;
    const char* variant;  // null: nothing loaded
  };
  const Step steps[] = {
      {"small.gguf", TRANSCRIBE_OK, "small"},
      {"large.gguf", TRANSCRIBE_OK, "large"},
      {"missing.gguf", TRANSCRIBE_ERR_FILE_NOT_FOUND, nullptr},
      {"small.gguf", TRANSCRIBE_OK, "small"},
  };
  LoadedModel l;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.file);
    EXPECT_EQ(load_with_session(dir.path() / step.file, &l), step.want);
    if (step.variant == nullptr) {
      EXPECT_EQ(l.model, nullptr);
      EXPECT_EQ(l.session, nullptr);
      continue;
    }
    ASSERT_NE(l.model, nullptr);
    ASSERT_NE(l.session, nullptr);
    EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), step.variant);
  }
  l.session.reset();
  l.model.reset();
  velto::engine_testing::unregister_test_family();
}

TEST(FamilyRig, ScopedEnvPutsBackWhatWasThere) {
  constexpr const char* kName = "VELTO_FAMILY_RIG_SWITCH";
  struct Case {
    const char* before;  // null: unset
    const char* inside;  // null: removed for the scope
  };
  for (const Case& c : {Case{nullptr, "1"}, Case{"old", "new"}, Case{"old", nullptr}, Case{nullptr, nullptr}}) {
    SCOPED_TRACE(std::string(c.before ? c.before : "unset") + " -> " + (c.inside ? c.inside : "unset"));
    if (c.before != nullptr) {
      setenv(kName, c.before, 1);
    } else {
      unsetenv(kName);
    }
    {
      const ScopedEnv env(kName, c.inside);
      const char* now = std::getenv(kName);
      EXPECT_EQ(now != nullptr ? std::string(now) : "unset", c.inside != nullptr ? c.inside : "unset");
    }
    const char* after = std::getenv(kName);
    EXPECT_EQ(after != nullptr ? std::string(after) : "unset", c.before != nullptr ? c.before : "unset");
  }
  // No name, no change: a table row without a switch.
  setenv(kName, "old", 1);
  {
    const ScopedEnv none(nullptr, "1");
    EXPECT_STREQ(std::getenv(kName), "old");
  }
  EXPECT_STREQ(std::getenv(kName), "old");
  unsetenv(kName);
}

bool rig_switch_state = false;
void rig_set_switch(bool on) { rig_switch_state = on; }

TEST(FamilyRig, ScopedTestSwitchIsOffAfterItsScope) {
  for (const bool on : {true, false}) {
    {
      const ScopedTestSwitch guard(rig_set_switch, on);
      EXPECT_EQ(rig_switch_state, on);
    }
    EXPECT_FALSE(rig_switch_state);
  }
}

}  // namespace
