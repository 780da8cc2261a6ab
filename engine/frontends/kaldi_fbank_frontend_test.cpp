/*
 * Checks the filter-bank features against a separate numpy computation and against results that
 * can be worked out by hand. The small configuration builders at the top feed all the tests: one
 * stacks frames, the other leaves each analysis frame as its own row so that single energies can
 * be inspected. The later tests cover short input, stacking at the edges, silence, CMVN and the
 * window. The last two separate configurations that cannot be built at all from those that can be
 * built but are refused for a model file.
 */
#include "engine/frontends/kaldi_fbank_frontend.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <stdexcept>

#include "engine/frontends/frontend_test_util.h"
#include "engine/testing/log_capture.h"

namespace transcribe {
namespace {

using test::max_abs_diff;

// Fields not set here keep the header's defaults, notably 16 kHz, a 400-sample frame and a
// 160-sample shift; frame counts in the tests depend on them.
KaldiFbankConfig sensevoice_like() {
  KaldiFbankConfig c;
  c.num_mels = 80;
  c.lfr_m = 7;
  c.lfr_n = 6;
  c.feature_dim = 560;
  return c;
}

// With the default arguments, rows map one to one to analysis frames, which makes this the
// baseline for the stacked results. feature_dim follows lfr_m, so no padding columns appear unless
// a test widens it.
KaldiFbankConfig plain(int32_t lfr_m = 1, int32_t lfr_n = 1) {
  KaldiFbankConfig c;
  c.num_mels = 80;
  c.lfr_m = lfr_m;
  c.lfr_n = lfr_n;
  c.feature_dim = 80 * lfr_m;
  return c;
}

// The reference script receives its settings through these keys. A new configuration field has to
// be added here as well, or the two computations would silently run with different settings.
nlohmann::json to_json(const KaldiFbankConfig& c) {
  return {{"num_mels", c.num_mels},
          {"sample_rate", c.sample_rate},
          {"frame_length", c.frame_length},
          {"frame_shift", c.frame_shift},
          {"lfr_m", c.lfr_m},
          {"lfr_n", c.lfr_n},
          {"feature_dim", c.feature_dim},
          {"upscale_samples", c.upscale_samples},
          {"apply_cmvn", c.apply_cmvn},
          {"cmvn_shift", c.cmvn_shift},
          {"cmvn_scale", c.cmvn_scale}};
}

// Agreement with an independent numpy computation of the same definition. Tolerance: 2e-3
// absolute on log filter-bank energies (5e-3 after a CMVN scale of up to 4); the front end
// accumulates the bank sums in float32.
TEST(KaldiFbank, AgreesWithNumpyReference) {
  velto::testing_support::TempDir dir;
  const std::vector<float> speech = test::espeak_speech(dir.path());
  // espeak_speech() returns an empty vector when either tool fails, so this stops the test before
  // it compares nothing.
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox failed";
  const std::vector<float> tone = test::tones(20000);

  KaldiFbankConfig with_cmvn = sensevoice_like();
  with_cmvn.apply_cmvn = true;
  // A fixed seed repeats the same statistics on each run. Shifts fall between -11 and -9, scales
  // between 1 and 4.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < 560; ++i) {
    with_cmvn.cmvn_shift.push_back(-10.0f + u(rng));
    with_cmvn.cmvn_scale.push_back(2.5f + 1.5f * u(rng));
  }
  KaldiFbankConfig unscaled = plain();
  unscaled.upscale_samples = false;

  struct Case {
    const char* name;
    KaldiFbankConfig config;
    // Points at the vectors above, which must outlive the table.
    const std::vector<float>* samples;
    double tolerance;
  };
  const Case cases[] = {
      {"lfr speech", sensevoice_like(), &speech, 2e-3},
      {"lfr tone", sensevoice_like(), &tone, 2e-3},
      {"cmvn speech", with_cmvn, &speech, 5e-3},
      {"unscaled plain speech", unscaled, &speech, 2e-3},
  };
  std::vector<test::ReferenceCase> refs;
  for (const Case& c : cases) refs.push_back({"fbank", to_json(c.config), *c.samples});
  // Runs the script once for the whole table; results come back in the order of refs, so index i
  // matches in the loop below.
  const auto expected = test::numpy_reference(dir.path(), refs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The constructor takes an rvalue and the table is const, so each case is copied first.
    KaldiFbankConfig config = cases[i].config;
    const KaldiFbankFrontend fe(std::move(config));
    std::vector<float> out;
    const int32_t rows = fe.compute(cases[i].samples->data(), cases[i].samples->size(), out);
    ASSERT_GT(rows, 0) << cases[i].name;
    EXPECT_EQ(out.size(),
              static_cast<std::size_t>(rows) * static_cast<std::size_t>(cases[i].config.feature_dim));
    // A difference in length or a value that is not finite yields infinity here, so it fails the
    // tolerance as well.
    EXPECT_LT(max_abs_diff(out, expected[i]), cases[i].tolerance) << cases[i].name;
  }
}

TEST(KaldiFbank, TooShortInputGivesNoFeatures) {
  const KaldiFbankFrontend fe(sensevoice_like());
  const std::vector<float> audio = test::tones(400);
  // Starts non-empty to prove that a refused call clears old contents rather than leaving them.
  std::vector<float> out = {1.0f};
  EXPECT_EQ(fe.compute(audio.data(), 399, out), 0);
  EXPECT_TRUE(out.empty());
  out = {1.0f};
  EXPECT_EQ(fe.compute(nullptr, 400, out), 0);
  EXPECT_TRUE(out.empty());
  // Exactly one frame is enough for one row. Every one of its seven blocks is clamped to frame 0,
  // so blocks 1 to 6 must repeat the first 80 values.
  ASSERT_EQ(fe.compute(audio.data(), 400, out), 1);
  ASSERT_EQ(out.size(), 560u);
  for (int l = 1; l < 7; ++l)
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 80, out.begin() + l * 80)) << l;
}

// Stacking repeats the first frame on the left edge and the last on the right.
TEST(KaldiFbank, LowFrameRateStacking) {
  const std::vector<float> audio = test::tones(400 + 12 * 160);  // T = 13
  const KaldiFbankFrontend frames_fe(plain());
  std::vector<float> frames;
  ASSERT_EQ(frames_fe.compute(audio.data(), audio.size(), frames), 13);

  const KaldiFbankFrontend fe(plain(7, 6));
  std::vector<float> out;
  // 13 frames in steps of 6 round up to (13 + 5) / 6 = 3 rows.
  ASSERT_EQ(fe.compute(audio.data(), audio.size(), out), 3);
  // Block l of row r comes from frame 6r + l - 3, clamped to 0..12. Row 2 therefore starts at 12 -
  // 3 = 9 and reaches the last frame at its fourth block.
  const int expected_sources[3][7] = {
      {0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}, {9, 10, 11, 12, 12, 12, 12}};
  for (int r = 0; r < 3; ++r)
    for (int l = 0; l < 7; ++l) {
      const float* block = out.data() + r * 560 + l * 80;
      const float* source = frames.data() + expected_sources[r][l] * 80;
      // Exact equality is right here: both front ends do the same arithmetic per frame, and
      // stacking only copies.
      EXPECT_TRUE(std::equal(block, block + 80, source)) << "row " << r << " block " << l;
    }

  // A wider feature_dim is padded with zeros.
  KaldiFbankConfig wide = plain(2, 2);
  // Two stacked frames fill 160 columns, which leaves 40 to pad. The row count is (13 + 1) / 2 =
  // 7.
  wide.feature_dim = 200;
  const KaldiFbankFrontend wide_fe(std::move(wide));
  ASSERT_EQ(wide_fe.compute(audio.data(), audio.size(), out), 7);
  for (int r = 0; r < 7; ++r)
    for (int k = 160; k < 200; ++k) EXPECT_EQ(out[static_cast<std::size_t>(r * 200 + k)], 0.0f);
}

TEST(KaldiFbank, SilenceGivesTheLogFloor) {
  const KaldiFbankFrontend fe(plain());
  const std::vector<float> silence(1000, 0.0f);
  std::vector<float> out;
  ASSERT_EQ(fe.compute(silence.data(), silence.size(), out), 4);
  // Zeros stay zero through mean removal, pre-emphasis and the window, so each band sits on the
  // floor exactly and needs no tolerance. The 4 frames come from 600 / 160 + 1.
  for (float v : out) EXPECT_EQ(v, std::log(FLT_EPSILON));
}

TEST(KaldiFbank, CmvnOnlyWhenAsked) {
  KaldiFbankConfig off = plain();
  // Statistics are present but switched off, so this output must equal the one from a
  // configuration without any.
  off.cmvn_shift.assign(80, 100.0f);
  off.cmvn_scale.assign(80, 3.0f);
  KaldiFbankConfig on = off;
  on.apply_cmvn = true;
  const std::vector<float> audio = test::tones(2000);
  std::vector<float> raw, base, normed;
  KaldiFbankFrontend(plain()).compute(audio.data(), audio.size(), base);
  KaldiFbankFrontend(std::move(off)).compute(audio.data(), audio.size(), raw);
  KaldiFbankFrontend(std::move(on)).compute(audio.data(), audio.size(), normed);
  EXPECT_EQ(raw, base);
  ASSERT_EQ(normed.size(), base.size());
  // Pins the order of the two steps: the shift is added before the scale multiplies.
  for (std::size_t i = 0; i < base.size(); ++i) EXPECT_FLOAT_EQ(normed[i], (base[i] + 100.0f) * 3.0f);
}

TEST(KaldiFbank, WindowAndBanks) {
  const KaldiFbankFrontend fe(plain());
  EXPECT_EQ(fe.fft_size(), 512);
  // The ends of the window are 0.54 - 0.46 = 0.08, and the length of 400 rounds up to a 512-point
  // FFT with 257 bins.
  EXPECT_NEAR(fe.hamming_window().front(), 0.08f, 1e-6);
  EXPECT_NEAR(fe.hamming_window().back(), 0.08f, 1e-6);
  EXPECT_EQ(fe.mel_banks().size(), 80u * 257u);
  KaldiFbankConfig one = plain();
  // The smallest frame allowed, for which the window formula has no valid divisor and the FFT size
  // stays 1.
  one.frame_length = 1;
  const KaldiFbankFrontend single(std::move(one));
  EXPECT_EQ(single.hamming_window(), std::vector<float>{1.0f});
  EXPECT_EQ(single.fft_size(), 1);
}

TEST(KaldiFbank, SizesThatWouldOverflowAreRefusedAtLoad) {
  auto with = [](auto edit) {
    KaldiFbankConfig c = sensevoice_like();
    edit(c);
    return c;
  };
  const std::pair<const char*, KaldiFbankConfig> bad[] = {
      {"feature_dim too narrow", with([](auto& c) { c.feature_dim = 559; })},
      {"zero frame", with([](auto& c) { c.frame_length = 0; })},
      {"huge frame", with([](auto& c) { c.frame_length = 1 << 30; })},
      {"zero shift", with([](auto& c) { c.frame_shift = 0; })},
      {"zero lfr_n", with([](auto& c) { c.lfr_n = 0; })},
      {"short cmvn", with([](auto& c) {
         // Only the scale is one value short, which shows that both vectors are measured.
         c.apply_cmvn = true;
         c.cmvn_shift.assign(560, 0.0f);
         c.cmvn_scale.assign(559, 1.0f);
       })},
  };
  // Each entry must be refused in three places: by validate(), by check() with the same reason in
  // its log line, and by the constructor with an exception.
  for (const auto& [name, config] : bad) {
    EXPECT_FALSE(KaldiFbankFrontend::validate(config).empty()) << name;
    velto::engine_testing::LogCapture log;
    EXPECT_EQ(KaldiFbankFrontend::check(config, "family"), TRANSCRIBE_ERR_GGUF_LOAD) << name;
    EXPECT_TRUE(log.contains("family: KaldiFbankFrontend: " + KaldiFbankFrontend::validate(config),
                             TRANSCRIBE_LOG_ERROR))
        << log.dump();
    KaldiFbankConfig copy = config;
    EXPECT_THROW(KaldiFbankFrontend{std::move(copy)}, std::invalid_argument) << name;
  }
  EXPECT_TRUE(KaldiFbankFrontend::validate(sensevoice_like()).empty());
  EXPECT_EQ(KaldiFbankFrontend::check(sensevoice_like(), "family"), TRANSCRIBE_OK);
}

// Configs the filter banks could be built for, but not from a model file the engine runs: audio
// at another rate, a frame shift of one sample or past the frame's FFT, a CMVN that is not finite.
TEST(KaldiFbank, ModelFileSettingsNoFrontEndRunsAreRefusedAtLoad) {
  auto with = [](auto edit) {
    KaldiFbankConfig c = sensevoice_like();
    edit(c);
    return c;
  };
  const std::pair<const char*, KaldiFbankConfig> cases[] = {
      {"family: \"stt.frontend.sample_rate\" = 8000 Hz is not the 16000 Hz the engine's audio arrives at",
       with([](auto& c) { c.sample_rate = 8000; })},
      {"family: \"stt.frontend.hop_length\" = 1 is out of range [16, 512]", with([](auto& c) { c.frame_shift = 1; })},
      {"family: \"stt.frontend.hop_length\" = 513 is out of range [16, 512]",
       with([](auto& c) { c.frame_shift = 513; })},
      {"family: \"stt.frontend.win_length\" = 1 is out of range [16, 16384]",
       with([](auto& c) { c.frame_length = 1; })},
      {"family: KaldiFbankFrontend: the CMVN holds a value that is not finite", with([](auto& c) {
         // Sizes are correct and a single entry is NaN, so only the finiteness test can refuse it.
         c.apply_cmvn = true;
         c.cmvn_shift.assign(560, 0.0f);
         c.cmvn_scale.assign(560, 1.0f);
         c.cmvn_scale[9] = std::numeric_limits<float>::quiet_NaN();
       })},
  };
  for (const auto& [message, config] : cases) {
    SCOPED_TRACE(message);
    // Passing validate() first proves that the refusal below comes from the later steps of
    // check(). The hop limits in the messages are 16 samples, one millisecond at 16 kHz, and 512,
    // the FFT that holds a 400-sample frame.
    EXPECT_TRUE(KaldiFbankFrontend::validate(config).empty()) << "the banks could be built";
    velto::engine_testing::LogCapture log;
    EXPECT_EQ(KaldiFbankFrontend::check(config, "family"), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(message, TRANSCRIBE_LOG_ERROR)) << log.dump();
  }
}

}  // namespace
}  // namespace transcribe
