// The decode-step check must pass a matching run and name what differs in every other one.
#include "engine/testing/decode_steps.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/testing/gguf_builder.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::check_decode_steps;
using velto::engine_testing::DecodeStepsCheck;
using velto::engine_testing::DecodeStepsReport;
using velto::engine_testing::random_values;
using velto::engine_testing::write_f32_file;

constexpr int32_t kV = 7;

// What a decode of `lanes` lanes and `steps` rows dumps, row k of lane b being ref[b][k].
struct FakeDecode {
  std::vector<std::vector<float>> ref;  // per lane: [steps, V]
  int32_t dumped_steps = 0;
  int32_t bad_lane = -1, bad_step = -1;
  float offset = 0.0f;

  transcribe_status operator()() const {
    const int64_t lanes = static_cast<int64_t>(ref.size());
    for (int32_t step = 0; step < dumped_steps; ++step) {
      std::vector<float> row;
      for (int64_t b = 0; b < lanes; ++b) {
        for (int32_t v = 0; v < kV; ++v) {
          float x = ref[static_cast<size_t>(b)][static_cast<size_t>(step * kV + v)];
          if (b == bad_lane && step == bad_step && v == 3) x += offset;
          row.push_back(x);
        }
      }
      const std::string name = step == 0 ? "dec.prompt_logits" : "step.logits." + std::to_string(step);
      // A one-lane prompt pass dumps every prompt position: the last row is the one compared.
      if (step == 0 && lanes == 1) row.insert(row.begin(), {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
      const int64_t shape[2] = {static_cast<int64_t>(row.size()) / kV, kV};
      transcribe::dump_host_f32(name.c_str(), row.data(), static_cast<int64_t>(row.size()), shape, 2, "decoder");
    }
    return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  }
};

TEST(DecodeSteps, PassesAMatchAndNamesEveryMismatch) {
  struct Case {
    const char* what;
    int32_t lanes, ref_steps, dumped_steps, bad_lane, bad_step;
    float offset;
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {"one lane, all steps", 1, 6, 9, -1, -1, 0, true, ""},
      {"two lanes within the tolerance", 2, 6, 6, 1, 4, 5e-4f, true, ""},
      {"prompt pass differs", 1, 6, 6, 0, 0, 0.01f, false, "lane 0 step 0: |engine - reference| 0.01 at token 3"},
      {"fourth step of lane two differs", 3, 6, 6, 2, 4, -0.02f, false, "lane 2 step 4:"},
      {"NaN logits", 1, 6, 6, 0, 2, NAN, false, "lane 0 step 2: |engine - reference| inf"},
      {"engine stopped early", 2, 6, 4, -1, -1, 0, false, "lane 0 step 4: the engine's dump step.logits.4 is missing"},
      {"reference too short", 1, 4, 6, -1, -1, 0, false, "the reference decodes 4 steps, fewer than 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velto::testing_support::TempDir dir;
    FakeDecode fake;
    fake.dumped_steps = c.dumped_steps;
    fake.bad_lane = c.bad_lane;
    fake.bad_step = c.bad_step;
    fake.offset = c.offset;
    DecodeStepsCheck check;
    check.dump_dir = dir.path() / "dumps";
    check.prompt_logits = "dec.prompt_logits";
    check.n_vocab = kV;
    check.tolerance = 1e-3;
    for (int32_t b = 0; b < c.lanes; ++b) {
      // The dumps hold as many rows as the engine decoded; the reference only its own.
      const int32_t rows = std::max(c.ref_steps, c.dumped_steps);
      fake.ref.push_back(random_values(static_cast<size_t>(rows * kV), 11 + static_cast<uint32_t>(b), 3.0f));
      const std::vector<float> own(fake.ref.back().begin(), fake.ref.back().begin() + c.ref_steps * kV);
      check.reference.push_back(dir.path() / ("lane" + std::to_string(b) + ".f32"));
      write_f32_file(check.reference.back(), own);
    }
    const DecodeStepsReport r = check_decode_steps(check, fake);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.ok, c.ok) << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    if (c.ok) {
      EXPECT_EQ(r.steps, c.ref_steps);
      EXPECT_LE(r.worst, 1e-3);
    }
  }
}

TEST(DecodeSteps, SkipsALaneWithoutReferenceAndStopsAtMaxSteps) {
  velto::testing_support::TempDir dir;
  FakeDecode fake;
  fake.dumped_steps = 8;
  for (uint32_t b = 0; b < 2; ++b) fake.ref.push_back(random_values(8 * kV, 5 + b));
  // Lane 0 has no reference (an inactive lane) and its dumped rows are off by far.
  fake.bad_lane = 0;
  fake.bad_step = 1;
  fake.offset = 100.0f;
  DecodeStepsCheck check;
  check.dump_dir = dir.path() / "dumps";
  check.prompt_logits = "dec.prompt_logits";
  check.n_vocab = kV;
  check.max_steps = 6;
  check.reference = {{}, dir.path() / "lane1.f32"};
  write_f32_file(check.reference[1], fake.ref[1]);
  const DecodeStepsReport r = check_decode_steps(check, fake);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.steps, 6);
  // Dumping is off again after the check.
  EXPECT_FALSE(transcribe::dump_enabled());
}

}  // namespace
