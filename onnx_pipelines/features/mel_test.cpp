/*
 * Checks the feature code against a numpy script and against values worked out by hand. For the
 * script, reference writes the config and samples to a temporary directory, runs the process and
 * reads the matrix back from a file; this needs /usr/bin/python3 and MEL_REFERENCE_SCRIPT defined
 * at compile time. The other tests stay in the process and pin frame counts, log floors, scaling,
 * filter and window shapes, stacking and normalisation.
 */
#include "onnx_pipelines/features/mel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <random>

#include "onnx_pipelines/features/lfr.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orvane::features {
namespace {

using mel::MelConfig;
using mel::WindowKind;
using velto::testing_support::run_process;
using velto::testing_support::TempDir;

MelConfig sense_voice_config() {
  MelConfig c;  // the defaults are the Kaldi-style set
  c.samples_normalized = false;
  return c;
}

MelConfig gigaam_config() {
  MelConfig c;
  c.kaldi = false;
  // The plain path reads neither this nor snip_edges, but reference still passes both to the
  // script.
  c.preemphasis = 0.0f;
  c.n_mels = 64;
  c.n_fft = 320;
  c.hop_length = 160;
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  c.window = WindowKind::Hann;
  c.snip_edges = false;
  return c;
}

// A fixed seed repeats the input for one standard library, but normal_distribution may give other
// values in another. Compare only results computed from the same vector, not stored numbers.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  // A tone on top so the spectrum is not flat.
  for (size_t i = 0; i < n; ++i) x[i] += 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  return x;
}

// Runs the numpy reference and returns its matrix.
Matrix reference(const std::vector<float>& samples, const MelConfig& c) {
  TempDir dir;
  nlohmann::json j = {{"kaldi", c.kaldi},           {"preemphasis", c.preemphasis}, {"n_mels", c.n_mels},
                      {"n_fft", c.n_fft},           {"hop_length", c.hop_length},   {"sample_rate", c.sample_rate},
                      {"f_min", c.f_min},           {"snip_edges", c.snip_edges},   {"samples_normalized", c.samples_normalized},
                      {"window", c.window == WindowKind::Hamming ? "hamming" : "hann"}};
  // An absent f_max is sent as JSON null, so the default upper limit is not resolved on this side.
  j["f_max"] = c.f_max ? nlohmann::json(*c.f_max) : nlohmann::json(nullptr);
  // The temporary stream closes at the end of this statement, and the block below closes the
  // sample file the same way; both must be flushed before the script starts.
  std::ofstream(dir.path() / "config.json") << j.dump();
  {
    std::ofstream f(dir.path() / "samples.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  auto r = run_process({"/usr/bin/python3", MEL_REFERENCE_SCRIPT, (dir.path() / "config.json").string(),
                        (dir.path() / "samples.f32").string(), (dir.path() / "out.f32").string()});
  // ASSERT_EQ cannot be used in a function that returns a value, so a failed script is recorded
  // and the code goes on. If it printed no sizes, rows ends as 0 and the caller's row check fails
  // too.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  size_t rows = 0, cols = 0;
  std::istringstream(r.out) >> rows >> cols;
  Matrix m(rows, c.n_mels);
  std::ifstream f(dir.path() / "out.f32", std::ios::binary);
  f.read(reinterpret_cast<char*>(m.data.data()), static_cast<std::streamsize>(m.data.size() * 4));
  return m;
}

TEST(Mel, AgreesWithNumpyReference) {
  struct Case {
    const char* name;
    MelConfig config;
    size_t samples;
  };
  MelConfig normalized = sense_voice_config();
  normalized.samples_normalized = true;
  MelConfig unsnipped = sense_voice_config();
  unsnipped.snip_edges = false;
  MelConfig hann_kaldi = sense_voice_config();
  hann_kaldi.window = WindowKind::Hann;
  hann_kaldi.f_max = 7000.0f;
  // The lengths probe the framing. Unsnipped, 4321 samples give (4321 + 159) / 160 = 28 frames,
  // the last starting at 4320 with a single sample; 4799 is one sample short of a 29th plain
  // frame.
  const Case cases[] = {
      {"sense_voice", sense_voice_config(), 16000},
      {"sense_voice_normalized", normalized, 5000},
      {"kaldi_without_snip_edges", unsnipped, 4321},
      {"kaldi_hann_fmax", hann_kaldi, 3000},
      {"gigaam", gigaam_config(), 16000},
      {"gigaam_odd_length", gigaam_config(), 4799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = noise(c.samples, 7);
    const Matrix got = mel::compute(x, c.config);
    const Matrix want = reference(x, c.config);
    // These checks must come before the loop, which indexes `want` by the size of `got`. The third
    // keeps two empty matrices from passing as equal.
    ASSERT_EQ(got.rows, want.rows);
    ASSERT_EQ(got.cols, want.cols);
    ASSERT_GT(got.rows, 0u);
    double worst = 0.0;
    for (size_t i = 0; i < got.data.size(); ++i) worst = std::max(worst, double(std::fabs(got.data[i] - want.data[i])));
    EXPECT_LT(worst, 2e-3) << "largest difference of log-mel values";
  }
}

TEST(Mel, FrameCounts) {
  struct Case {
    MelConfig config;
    size_t samples;
    size_t rows;
  };
  MelConfig unsnipped = sense_voice_config();
  unsnipped.snip_edges = false;
  // Pairs on either side of a boundary: 399 and 400 around the first Kaldi-style frame, 319 and
  // 320 around the first plain one, 479 and 480 around the second.
  const Case cases[] = {
      {sense_voice_config(), 0, 0},   {sense_voice_config(), 399, 0}, {sense_voice_config(), 400, 1},
      {sense_voice_config(), 560, 2}, {unsnipped, 1, 1},              {unsnipped, 161, 2},
      {gigaam_config(), 319, 0},      {gigaam_config(), 320, 1},      {gigaam_config(), 479, 1},
      {gigaam_config(), 480, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.config.kaldi ? "kaldi " : "plain ") << c.samples << " samples");
    const auto m = mel::compute(std::vector<float>(c.samples, 0.1f), c.config);
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(m.cols, c.config.n_mels);
  }
}

TEST(Mel, SilenceHitsTheFloorOfEachPath) {
  // 800 samples give 3 Kaldi-style and 4 plain frames, so neither loop below runs over an empty
  // matrix.
  const std::vector<float> zeros(800, 0.0f);
  for (float v : mel::compute(zeros, sense_voice_config()).data) EXPECT_FLOAT_EQ(v, std::log(1e-10f));
  for (float v : mel::compute(zeros, gigaam_config()).data) EXPECT_FLOAT_EQ(v, std::log(1e-9f));
}

TEST(Mel, UnnormalisedSamplesAreScaledBy32768) {
  MelConfig scaled = sense_voice_config();
  MelConfig as_is = sense_voice_config();
  as_is.samples_normalized = true;
  const auto x = noise(800, 3);
  std::vector<float> big(x);
  for (auto& v : big) v *= 32768.0f;
  const auto a = mel::compute(x, scaled);
  const auto b = mel::compute(big, as_is);
  ASSERT_EQ(a.data.size(), b.data.size());
  // Scaling inside compute and scaling beforehand must agree; a missing factor would shift values
  // above the floor by ln(32768²), about 20.8.
  for (size_t i = 0; i < a.data.size(); ++i) EXPECT_NEAR(a.data[i], b.data[i], 1e-3);
}

TEST(Mel, FilterbankPeaksAtCentreAndSkipsEmptyRisingSide) {
  // Wide enough that each filter spans several bins: every filter peaks at or below 1.
  const auto bank = mel::mel_filterbank(10, 512, 16000, 0.0f, 8000.0f);
  ASSERT_EQ(bank.rows, 10u);
  ASSERT_EQ(bank.cols, 257u);
  for (size_t j = 0; j < bank.rows; ++j) {
    float peak = 0.0f;
    for (size_t k = 0; k < bank.cols; ++k) peak = std::max(peak, bank.at(j, k));
    EXPECT_LE(peak, 1.0f);
    // The narrowest side here is about 5.8 bins wide and some bin lies within half a bin of each
    // centre, so peaks come close to 1 but reach it only when a centre falls on a bin.
    EXPECT_GT(peak, 0.5f);
  }
  // Narrow low filters: when left and centre fall between the same two bins, nothing rises.
  const auto narrow = mel::mel_filterbank(80, 512, 16000, 20.0f, 8000.0f);
  auto mel_of = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double lo = mel_of(20.0), hi = mel_of(8000.0);
  size_t checked = 0;
  for (size_t j = 0; j < 80; ++j) {
    auto bin = [&](size_t i) { return 700.0 * (std::exp((lo + (hi - lo) * i / 81.0) / 1127.0) - 1.0) * 512 / 16000; };
    const double left = bin(j), centre = bin(j + 1);
    // Keeps only filters with no bin between left and centre, and leaves out centres lying exactly
    // on a bin, where the weight is 1.
    if (std::floor(left) != std::floor(centre) || std::floor(centre) == centre) continue;
    ++checked;
    for (size_t k = 0; static_cast<double>(k) < centre; ++k) EXPECT_EQ(narrow.at(j, k), 0.0f) << "filter " << j;
  }
  // Guards against the loop having skipped all filters and so proved nothing.
  EXPECT_GT(checked, 0u);
  // One filter whose centre lands on bin 1 (1000 Hz at 16 points, 16 kHz) weighs 1 there.
  const float f_max = 700.0f * ((1.0f + 1000.0f / 700.0f) * (1.0f + 1000.0f / 700.0f) - 1.0f);
  // Squaring 1 + 1000 / 700 doubles the mel value, so the only centre, halfway between 0 and f_max
  // (about 3429 Hz), is 1000 Hz: 1000 * 16 / 16000 = bin 1.
  const auto exact = mel::mel_filterbank(1, 16, 16000, 0.0f, f_max);
  EXPECT_NEAR(exact.at(0, 1), 1.0f, 1e-5);
}

TEST(Mel, WindowShapes) {
  const auto hamming = mel::window_function(WindowKind::Hamming, 5);
  EXPECT_NEAR(hamming.front(), 0.08f, 1e-6);
  EXPECT_NEAR(hamming.back(), 0.08f, 1e-6);  // symmetric
  EXPECT_NEAR(hamming[2], 1.0f, 1e-6);
  const auto hann = mel::window_function(WindowKind::Hann, 4);
  EXPECT_NEAR(hann[0], 0.0f, 1e-6);
  EXPECT_NEAR(hann[1], 0.5f, 1e-6);  // periodic: 0, .5, 1, .5
  EXPECT_NEAR(hann[2], 1.0f, 1e-6);
  EXPECT_NEAR(hann[3], 0.5f, 1e-6);
}

// Each value is its own index, r * cols + c, so a stacked value shows which input cell it came
// from.
Matrix numbered(size_t rows, size_t cols) {
  Matrix m(rows, cols);
  for (size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<float>(i);
  return m;
}

TEST(Lfr, StacksWholeWindowsOnly) {
  struct Case {
    size_t t, m, s, rows;
  };
  // T = 18 gives (18 - 7) / 6 + 1 = 2 rows, which use input rows 0 to 12; rows 13 to 17 are
  // dropped until T = 19 completes a third window.
  for (const auto& c : {Case{6, 7, 6, 0}, Case{7, 7, 6, 1}, Case{13, 7, 6, 2}, Case{18, 7, 6, 2}, Case{19, 7, 6, 3}}) {
    SCOPED_TRACE(::testing::Message() << "T=" << c.t << " m=" << c.m << " s=" << c.s);
    const auto out = lfr::apply_lfr(numbered(c.t, 2), c.m, c.s);
    EXPECT_EQ(out.rows, c.rows);
    EXPECT_EQ(out.cols, c.m * 2);
  }
  // Row 1 of T=13, m=7, s=6 is input rows 6..12 in order.
  const auto out = lfr::apply_lfr(numbered(13, 2), 7, 6);
  for (size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(out.at(1, 2 * k), static_cast<float>((6 + k) * 2));
    EXPECT_EQ(out.at(1, 2 * k + 1), static_cast<float>((6 + k) * 2 + 1));
  }
}

TEST(Lfr, CmvnAddsThenMultiplies) {
  Matrix m = numbered(2, 3);
  // The fourth entries show that longer lists are accepted and their surplus ignored. In row 1, 3,
  // 4, 5 become (3 + 1) * 2 = 8, (4 - 1) * 0.5 = 1.5 and (5 + 0.5) * -1 = -5.5.
  lfr::apply_cmvn(m, {1.0f, -1.0f, 0.5f, 99.0f}, {2.0f, 0.5f, -1.0f, 99.0f});
  EXPECT_EQ(m.data, (std::vector<float>{2.0f, 0.0f, -2.5f, 8.0f, 1.5f, -5.5f}));
}

}  // namespace
}  // namespace orvane::features
