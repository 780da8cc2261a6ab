// The fused scan of a step's logits against a double-precision reference, on both of its paths.

#include "engine/decoding/logit_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace transcribe {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Its defaults describe a range without finite values, matching what masked_logit_range returns.
struct Reference {
  float max = -kInf;
  int32_t arg = -1;
  double sum = 0;
};

// Takes the maximum in one pass and sums against it in a second, as the scan does, but with each
// exp and the running sum in double.
Reference reference_range(const std::vector<float>& v, int32_t from, int32_t to) {
  Reference r;
  for (int32_t i = from; i < to; ++i) {
    if (std::isfinite(v[i]) && v[i] > r.max) {
      r.max = v[i];
      r.arg = i;
    }
  }
  // The test on arg skips the sum when no maximum was found, leaving it at 0.
  for (int32_t i = from; i < to && r.arg >= 0; ++i) {
    if (std::isfinite(v[i])) r.sum += std::exp(double{v[i]} - r.max);
  }
  return r;
}

struct Case {
  std::string what;
  std::vector<float> v;
  int32_t split;
};

// The generator is rebuilt from a fixed seed on each call, so the vector and the scalar path see
// identical inputs. Within a call, the draws continue one sequence, so inserting a case changes
// the random values of those after it.
std::vector<Case> cases() {
  std::mt19937 rng(7);
  std::normal_distribution<float> logit(0.0f, 4.0f);
  auto random = [&](int32_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = logit(rng);
    return v;
  };
  std::vector<Case> out;
  out.push_back({"whisper's vocabulary, timestamps from 50364", random(51865), 50364});
  std::vector<float> masked = random(51865);
  for (int32_t i = 0; i < 50364; i += 3) masked[static_cast<size_t>(i)] = -kInf;
  for (int32_t i = 50364; i < 50600; ++i) masked[static_cast<size_t>(i)] = -kInf;
  out.push_back({"suppressed and masked values", masked, 50364});
  std::vector<float> low_masked = random(1001);
  // With the whole low range masked, the greedy token has to come from the high range alone.
  for (int32_t i = 0; i < 700; ++i) low_masked[static_cast<size_t>(i)] = -kInf;
  out.push_back({"a whole range masked", low_masked, 700});
  out.push_back({"lengths off the lanes", random(37), 13});
  out.push_back({"split at 0", random(100), 0});
  out.push_back({"split at the end", random(100), 100});
  out.push_back({"split past the end", random(100), 500});
  std::vector<float> ties(300, 1.5f);
  // The split at 200 puts one tie in the low range and two in the high one. The ranges must report
  // 17 and 250, and the greedy token must be 17.
  ties[17] = 2.0f;
  ties[250] = 2.0f;
  ties[290] = 2.0f;
  out.push_back({"ties: the first maximum of each range", ties, 200});
  std::vector<float> lane_ties(64, 0.0f);
  lane_ties[41] = 3.0f;
  lane_ties[9] = 3.0f;  // a lower lane later in no lane order
  out.push_back({"ties across lanes", lane_ties, 64});
  out.push_back({"every value masked", std::vector<float>(90, -kInf), 45});
  out.push_back({"one value", {0.25f}, 1});
  out.push_back({"nothing", {}, 0});
  std::vector<float> wide = random(4000);
  wide[3000] = 80.0f;  // the rest underflow against it
  out.push_back({"a dominant value", wide, 2000});
  return out;
}

// Maxima and indices must match exactly, while sums get a relative tolerance because the vector
// path adds in float. An empty range must give exactly 0.
void check_range(const LogitRange& got, const Reference& want, const std::string& what) {
  EXPECT_EQ(got.arg, want.arg) << what;
  EXPECT_EQ(got.max, want.max) << what;
  if (want.arg < 0) {
    EXPECT_EQ(got.sum, 0.0) << what;
  } else {
    EXPECT_NEAR(got.sum, want.sum, 1e-6 * want.sum) << what;
  }
}

TEST(LogitScan, BothPathsAgainstTheDoubleReference) {
  for (const bool scalar : {false, true}) {
    // The switch is global to the process, so it is set before any scan and cleared at the end for
    // the tests that follow.
    logit_scan_scalar_only_for_tests(scalar);
    for (const Case& c : cases()) {
      const std::string what = c.what + (scalar ? " (scalar)" : " (vector)");
      const auto n = static_cast<int32_t>(c.v.size());
      // The reference needs the split already limited to n, while the scan is handed the raw one
      // so that its own clamp is exercised.
      const int32_t split = std::min(c.split, n);
      const LogitScan s = scan_logits(c.v.data(), n, c.split);
      EXPECT_TRUE(s.ordinary) << what;
      check_range(s.low, reference_range(c.v, 0, split), what + ", low");
      check_range(s.high, reference_range(c.v, split, n), what + ", high");

      // The greedy token and its log-probability over the whole vector.
      const Reference all = reference_range(c.v, 0, n);
      float lp = 0;
      const int32_t token = greedy_from_scan(s, &lp);
      EXPECT_EQ(token, all.arg < 0 ? 0 : all.arg) << what;
      if (all.arg < 0) {
        EXPECT_EQ(lp, -kInf) << what;
      } else {
        // The token's log-probability is max − (max + ln sum), so the maximum cancels and −ln sum
        // remains.
        EXPECT_NEAR(lp, -std::log(all.sum), 1e-6) << what;
      }
      // An empty range gives −infinity on both sides, whose difference is NaN, so a tolerance
      // check could not pass.
      if (s.high.arg >= 0) {
        EXPECT_NEAR(s.high.log_sum_exp(), s.high.max + std::log(reference_range(c.v, split, n).sum), 1e-6) << what;
      }
    }
  }
  logit_scan_scalar_only_for_tests(false);
}

TEST(LogitScan, NanAndInfinityAreNotOrdinary) {
  for (const bool scalar : {false, true}) {
    logit_scan_scalar_only_for_tests(scalar);
    for (const float odd : {std::numeric_limits<float>::quiet_NaN(), kInf}) {
      // With 34 values split at 16, positions 0 and 5 fall in the low range's first vector and 20
      // in the high range's first. Position 33 falls in the padded tail that holds only 32 and 33.
      for (const int32_t at : {0, 5, 20, 33}) {
        std::vector<float> v(34, 1.0f);
        v[static_cast<size_t>(at)] = odd;
        EXPECT_FALSE(scan_logits(v.data(), 34, 16).ordinary) << "at " << at << (scalar ? " (scalar)" : "");
      }
    }
    // Masked values must leave the flag set, even when nothing finite remains.
    std::vector<float> v(34, -kInf);
    EXPECT_TRUE(scan_logits(v.data(), 34, 16).ordinary) << "−infinity is a masked value";
  }
  logit_scan_scalar_only_for_tests(false);
}

}  // namespace
}  // namespace transcribe
