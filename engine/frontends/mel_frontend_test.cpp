/*
 * Checks the log-mel front end's numbers, shapes and refusals by building a MelFrontend from a
 * config and calling compute(), mostly through run(). One test compares the output with a numpy
 * computation fed the same settings by to_json(); others check results that can be worked out by
 * hand, such as frame counts, row statistics and window samples, or that worker counts do not
 * change the output. The last two tests cover configs refused before audio is involved.
 * parakeet_like() and whisper_like() are the shared presets, one for the double-precision
 * transform and one for the float transform.
 */
#include "engine/frontends/mel_frontend.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "engine/frontends/frontend_test_util.h"
#include "engine/testing/log_capture.h"

namespace transcribe {
namespace {

using test::max_abs_diff;

// The -1 defaults are values a successful compute() cannot leave behind, so a test can tell an
// untouched output from a written one.
struct Features {
  int32_t status = -1;
  std::vector<float> values;
  int32_t mels = -1;
  int32_t frames = -1;
};

// Passes the status on instead of asserting it, so callers check it themselves. The defaults of 0
// mean the default worker count and, for per_utterance and global, all frames but the last.
Features run(const MelFrontend& fe, const std::vector<float>& samples, int32_t n_threads = 0,
             int32_t n_keep = 0) {
  Features f;
  f.status = fe.compute(samples.data(), samples.size(), f.values, f.mels, f.frames, n_threads, n_keep);
  return f;
}

// Keeps n_fft at 512, a power of two, and so takes the double-precision path, with zero padding,
// pre-emphasis and per_feature normalisation.
MelFrontendConfig parakeet_like() {
  MelFrontendConfig c;
  c.num_mels = 80;
  c.pad_mode = "constant";
  return c;
}

// An n_fft of 400 is not a power of two, which selects the float path. Padding stays at the
// default, reflect, so inputs need more than 200 samples.
MelFrontendConfig whisper_like() {
  MelFrontendConfig c;
  c.num_mels = 80;
  c.n_fft = 400;
  c.pre_emphasis = 0.0f;
  c.window = "hann_periodic";
  c.normalize = "per_utterance";
  return c;
}

// The settings for the numpy side. A new config field that changes the features has to be added
// here too, or the reference cannot follow it. n_keep is an argument of compute() and not part of
// the config, so it is passed separately.
nlohmann::json to_json(const MelFrontendConfig& c, int32_t n_keep) {
  return {{"sample_rate", c.sample_rate},
          {"num_mels", c.num_mels},
          {"n_fft", c.n_fft},
          {"win_length", c.win_length},
          {"hop_length", c.hop_length},
          {"pre_emphasis", c.pre_emphasis},
          {"f_min", c.f_min},
          {"f_max", c.f_max},
          {"pad_mode", c.pad_mode},
          {"window", c.window},
          {"normalize", c.normalize},
          {"global_log_mel_max", c.global_log_mel_max},
          {"mel_filterbank", c.mel_filterbank},
          {"log_clamp_min", c.log_clamp_min},
          {"window_values", c.window_values},
          {"ceil_frame_count", c.ceil_frame_count},
          {"n_keep", n_keep}};
}

// Features of tones and of espeak-ng speech agree with an independent numpy computation of
// the same definition. Tolerance: 2e-4 absolute on the final features (log or normalised
// values of order 1); the float path (n_fft 400) transforms in float32, the rest in float64.
TEST(MelFrontend, AgreesWithNumpyReference) {
  velto::testing_support::TempDir dir;
  const std::vector<float> speech = test::espeak_speech(dir.path());
  // Stops here if synthesis gave a second of audio or less, since the speech cases below would
  // then compare little or nothing.
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox failed";
  const std::vector<float> tone = test::tones(24000);

  struct Case {
    const char* name;
    MelFrontendConfig config;
    // Points at speech or tone above, which outlive the list, so the audio is not copied per case.
    const std::vector<float>* samples;
    int32_t n_keep;
    double tolerance;
  };
  std::vector<Case> cases;
  cases.push_back({"parakeet speech", parakeet_like(), &speech, 0, 2e-4});
  cases.push_back({"parakeet tone", parakeet_like(), &tone, 0, 2e-4});
  cases.push_back({"whisper speech", whisper_like(), &speech, 0, 2e-4});
  cases.push_back({"whisper tone keep 100", whisper_like(), &tone, 100, 2e-4});
  {
    MelFrontendConfig c;  // medasr-like: no padding, raw clamped log
    c.pad_mode = "none";
    c.normalize = "none";
    c.pre_emphasis = 0.0f;
    c.f_min = 125.0f;
    c.f_max = 7500.0f;
    // Without normalisation this floor shows directly in the output: the smallest possible value
    // is ln(1e-5), about -11.51.
    c.log_clamp_min = 1e-5f;
    cases.push_back({"unpadded raw speech", c, &speech, 0, 2e-4});
  }
  {
    MelFrontendConfig c;
    c.normalize = "global";
    c.window = "hann_periodic";
    // 24000 samples at a hop of 160 make 150 frames before n_keep applies, where the default count
    // would be 151.
    c.ceil_frame_count = true;
    cases.push_back({"global reflect tone", c, &tone, 0, 2e-4});
  }
  {
    MelFrontendConfig c = parakeet_like();
    c.normalize = "none";
    c.ceil_frame_count = true;
    cases.push_back({"constant raw speech", c, &speech, 0, 2e-4});
  }
  {
    MelFrontendConfig c = parakeet_like();  // float path with zero padding
    // Unlike whisper_like(), this also runs pre-emphasis and per_feature normalisation on the
    // float path.
    c.n_fft = 400;
    cases.push_back({"float path constant speech", c, &speech, 0, 2e-4});
  }
  {
    MelFrontendConfig c = parakeet_like();  // diarizer-like frame count
    c.ceil_frame_count = true;
    c.num_mels = 128;
    cases.push_back({"constant ceil speech", c, &speech, 0, 2e-4});
  }
  {
    MelFrontendConfig c;
    c.num_mels = 16;
    c.n_fft = 256;
    c.win_length = 200;
    c.hop_length = 80;
    // The fixed seed gives the same filters and window on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 0.01f);
    // One row of 256 / 2 + 1 = 129 bins for each of the 16 mel bins. The random filters have no
    // triangular shape, so a computed filterbank could not pass for them.
    for (int i = 0; i < 16 * 129; ++i) c.mel_filterbank.push_back(u(rng));
    // Values lie between 0.2 and 0.7 and are not symmetric, so a reversed window or a Hann window
    // used instead would change the features.
    for (int i = 0; i < 200; ++i) c.window_values.push_back(0.2f + u(rng) * 50.0f);
    cases.push_back({"supplied filterbank and window", c, &speech, 0, 2e-4});
  }

  std::vector<test::ReferenceCase> refs;
  // refs keeps the order of cases; the loop below relies on expected[i] belonging to cases[i].
  for (const Case& c : cases) refs.push_back({"mel", to_json(c.config, c.n_keep), *c.samples});
  const auto expected = test::numpy_reference(dir.path(), refs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const MelFrontend fe(cases[i].config);
    // Three workers, so the comparison also covers frames split between threads.
    const Features got = run(fe, *cases[i].samples, 3, cases[i].n_keep);
    ASSERT_EQ(got.status, TRANSCRIBE_OK) << cases[i].name;
    EXPECT_EQ(got.mels, cases[i].config.num_mels) << cases[i].name;
    EXPECT_EQ(static_cast<std::size_t>(got.mels) * static_cast<std::size_t>(got.frames), got.values.size());
    EXPECT_LT(max_abs_diff(got.values, expected[i]), cases[i].tolerance) << cases[i].name;
  }
}

TEST(MelFrontend, FrameCountsAndRefusals) {
  struct Case {
    const char* name;
    MelFrontendConfig config;
    std::size_t n;
    int32_t n_keep;
    int32_t status;
    // For refused rows this is a placeholder; the loop then expects the frame count to stay at -1.
    int32_t frames;
  };
  // Takes the config by value and returns the edited copy, so the presets stay unchanged.
  auto with = [](MelFrontendConfig c, auto edit) {
    edit(c);
    return c;
  };
  const MelFrontendConfig reflect512 = with(MelFrontendConfig{}, [](auto&) {});
  const MelFrontendConfig none400 = with(MelFrontendConfig{}, [](auto& c) { c.pad_mode = "none"; });
  // Padded modes give n / 160 + 1 frames: 16000 samples make 101, or 100 with the ceil count, and
  // less than one hop is refused. Reflect needs n_fft / 2 + 1 = 257 samples, as the edge sample
  // itself is not repeated. Unpadded frames are counted by the window of 400, not the FFT of 512:
  // 720 samples give (720 - 400) / 160 + 1 = 3. n_keep may equal the 101 computed frames but not
  // exceed them, and 0 leaves 100.
  const Case cases[] = {
      {"constant 1 s", parakeet_like(), 16000, 0, TRANSCRIBE_OK, 101},
      {"constant 1 s ceil", with(parakeet_like(), [](auto& c) { c.ceil_frame_count = true; }), 16000, 0,
       TRANSCRIBE_OK, 100},
      {"constant one hop", parakeet_like(), 160, 0, TRANSCRIBE_OK, 2},
      {"constant too short", parakeet_like(), 159, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"reflect 256", reflect512, 256, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"reflect 257", reflect512, 257, 0, TRANSCRIBE_OK, 2},
      {"none 399", none400, 399, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"none 400", none400, 400, 0, TRANSCRIBE_OK, 1},
      {"none 720", none400, 720, 0, TRANSCRIBE_OK, 3},
      {"per_utterance keep too many", whisper_like(), 16000, 102, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"per_utterance keep all", whisper_like(), 16000, 101, TRANSCRIBE_OK, 101},
      {"per_utterance default keep", whisper_like(), 16000, 0, TRANSCRIBE_OK, 100},
      {"global keep 5", with(whisper_like(), [](auto& c) { c.normalize = "global"; }), 16000, 5,
       TRANSCRIBE_OK, 5},
  };
  const std::vector<float> audio = test::tones(16000);
  for (const Case& c : cases) {
    const MelFrontend fe(c.config);
    Features f;
    // A marker value: a refused call must leave it in place, and a successful one must replace it.
    f.values = {42.0f};
    // Passes c.n and not audio.size(), so each row reads a prefix of the same signal.
    f.status = fe.compute(audio.data(), c.n, f.values, f.mels, f.frames, 2, c.n_keep);
    EXPECT_EQ(f.status, c.status) << c.name;
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(f.frames, c.frames) << c.name;
      EXPECT_EQ(f.values.size(), static_cast<std::size_t>(c.config.num_mels * c.frames)) << c.name;
    } else {
      EXPECT_EQ(f.values, std::vector<float>{42.0f}) << c.name;  // outputs untouched
      EXPECT_EQ(f.frames, -1) << c.name;
      EXPECT_EQ(f.mels, -1) << c.name;
    }
  }
  const MelFrontend fe(parakeet_like());
  std::vector<float> out;
  int32_t mels = -1, frames = -1;
  // A null pointer with a non-zero count is refused by status, not dereferenced.
  EXPECT_EQ(fe.compute(nullptr, 16000, out, mels, frames, 1, 0), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// 16000 samples give 101 frames, of which 16000 / 160 = 100 count as valid. Mean and deviation
// come from those 100, and the last frame is set to zero instead of being normalised.
TEST(MelFrontend, PerFeatureStatisticsSkipThePaddedFrame) {
  const MelFrontend fe(parakeet_like());
  const Features f = run(fe, test::tones(16000));
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  ASSERT_EQ(f.frames, 101);
  for (int32_t m = 0; m < f.mels; ++m) {
    // The output is row-major by mel bin, so row m starts at m * 101.
    const float* row = f.values.data() + static_cast<std::size_t>(m) * 101;
    double mean = 0.0, sq = 0.0;
    for (int t = 0; t < 100; ++t) mean += row[t];
    mean /= 100.0;
    for (int t = 0; t < 100; ++t) sq += (row[t] - mean) * (row[t] - mean);
    EXPECT_NEAR(mean, 0.0, 1e-4) << m;
    // Divides by 99, one less than the valid frames, to match the sample deviation used in the
    // normalisation.
    EXPECT_NEAR(std::sqrt(sq / 99.0), 1.0, 1e-2) << m;  // the 1e-5 guard shrinks quiet rows a little
    EXPECT_EQ(row[100], 0.0f) << m;
  }
}

// One valid frame has no variance: the features must stay finite (zero), not NaN.
TEST(MelFrontend, SingleValidFrameStaysFinite) {
  MelFrontendConfig c;
  c.pad_mode = "none";
  const MelFrontend fe(c);
  // Exactly one unpadded window, hence one frame. The sample variance would divide by 1 - 1 = 0;
  // the expected zero is the frame's value minus its own mean.
  const Features f = run(fe, test::tones(400));
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  ASSERT_EQ(f.frames, 1);
  for (float v : f.values) EXPECT_EQ(v, 0.0f);
}

TEST(MelFrontend, WhisperRangeOverThirtySeconds) {
  const MelFrontend fe(whisper_like());
  const std::vector<float> audio = test::tones(480000, 11);
  const Features f = run(fe, audio);
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  // 480000 / 160 + 1 = 3001 frames are computed, and the default n_keep drops the last.
  EXPECT_EQ(f.frames, 3000);
  const auto [lo, hi] = std::minmax_element(f.values.begin(), f.values.end());
  // The maximum M maps to (M + 4) / 4 and nothing lies below (M - 4) / 4.
  EXPECT_GE(*lo, *hi - 2.0f - 1e-6f);
  // The signal must span a good part of the range, since a nearly constant output would also meet
  // the lower bound above.
  EXPECT_LT(*lo, *hi - 1.0f);
}

TEST(MelFrontend, ResultDoesNotDependOnWorkerCount) {
  // One config for each transform path, double and float.
  for (const MelFrontendConfig& c : {parakeet_like(), whisper_like()}) {
    const MelFrontend fe(c);
    const std::vector<float> audio = test::tones(8000);
    const Features one = run(fe, audio, 1);
    // 0 is the default worker count; 64 is more than the 8000 / 160 + 1 = 51 frames, so some
    // workers could have nothing to do.
    for (int32_t threads : {0, 2, 3, 8, 64}) {
      const Features many = run(fe, audio, threads);
      ASSERT_EQ(many.status, TRANSCRIBE_OK);
      // Exact equality, not a tolerance: a frame's value must not depend on which worker computed
      // it or on where the split falls.
      EXPECT_EQ(many.values, one.values) << threads;
    }
    // Two frames, three threads asked for.
    const std::vector<float> short_audio(300, 0.1f);
    // 300 samples give 300 / 160 + 1 = 2 frames and are still enough for the 200 samples of
    // reflect padding in whisper_like().
    EXPECT_EQ(run(fe, short_audio, 3).values, run(fe, short_audio, 1).values);
  }
}

TEST(MelFrontend, WindowsAndNamesFallBackToDefaults) {
  MelFrontendConfig periodic;
  periodic.window = "hann_periodic";
  MelFrontendConfig symmetric;
  const MelFrontend a(periodic), b(symmetric);
  EXPECT_NE(a.analysis_window(), b.analysis_window());
  // Window of 400 centred in 512: zeros outside, symmetric ends at zero, periodic peak at 200.
  EXPECT_EQ(b.analysis_window()[55], 0.0);
  // The window starts at (512 - 400) / 2 = 56. Index 55 is zero from the placement, index 56
  // because a symmetric Hann window begins at zero.
  EXPECT_EQ(b.analysis_window()[56], 0.0);
  EXPECT_NEAR(b.analysis_window()[56 + 399], 0.0, 1e-12);
  // The periodic form divides by 400, so sample 200 is 0.5 - 0.5 * cos(pi) = 1. The symmetric form
  // divides by 399 and peaks between samples 199 and 200.
  EXPECT_NEAR(a.analysis_window()[56 + 200], 1.0, 1e-12);

  const std::vector<float> audio = test::tones(4000);
  // Unknown names are not refused: they select the symmetric window, reflect padding and
  // per_feature, which are also the defaults, so the features must match exactly.
  MelFrontendConfig odd = symmetric;
  odd.window = "blackman";
  odd.pad_mode = "mirror";
  odd.normalize = "zscore";
  EXPECT_EQ(run(MelFrontend(odd), audio).values, run(MelFrontend(symmetric), audio).values);
}

TEST(MelFrontend, SuppliedFilterbankIsUsedVerbatim) {
  MelFrontendConfig c;
  c.num_mels = 4;
  c.n_fft = 16;
  c.win_length = 16;
  c.hop_length = 8;
  // 4 rows of 16 / 2 + 1 = 9 bins, the size validate() demands for a supplied filterbank.
  for (int i = 0; i < 4 * 9; ++i) c.mel_filterbank.push_back(static_cast<float>(i % 5) * 0.25f);
  // A narrow band that must have no effect, because supplied filters replace the computed ones.
  c.f_min = 3000.0f;
  c.f_max = 3100.0f;
  const MelFrontend fe(c);
  EXPECT_EQ(fe.mel_filters(), c.mel_filterbank);
}

TEST(MelFrontend, SizesThatWouldOverflowAreRefusedAtLoad) {
  auto with = [](auto edit) {
    MelFrontendConfig c;
    edit(c);
    return c;
  };
  // Each row breaks one rule and leaves the other settings at their defaults. The short filterbank
  // is one value below 128 * 257 = 32896, and the empty band puts f_min on the default f_max.
  const std::pair<const char*, MelFrontendConfig> bad[] = {
      {"window longer than the FFT", with([](auto& c) { c.win_length = 513; })},
      {"zero FFT", with([](auto& c) { c.n_fft = 0; })},
      {"huge FFT", with([](auto& c) {
         c.n_fft = 1 << 30;
         c.win_length = 400;
       })},
      {"zero hop", with([](auto& c) { c.hop_length = 0; })},
      {"negative mels", with([](auto& c) { c.num_mels = -1; })},
      {"short filterbank", with([](auto& c) { c.mel_filterbank.assign(128 * 257 - 1, 0.1f); })},
      {"empty band", with([](auto& c) { c.f_min = 8000.0f; })},
  };
  for (const auto& [name, config] : bad) {
    EXPECT_FALSE(MelFrontend::validate(config).empty()) << name;
    velto::engine_testing::LogCapture log;
    // check() must refuse whatever validate() refuses and log the same text behind the label and
    // class name, while the constructor throws.
    EXPECT_EQ(MelFrontend::check(config, "family"), TRANSCRIBE_ERR_GGUF_LOAD) << name;
    EXPECT_TRUE(log.contains("family: MelFrontend: " + MelFrontend::validate(config), TRANSCRIBE_LOG_ERROR))
        << log.dump();
    EXPECT_THROW(MelFrontend{config}, std::invalid_argument) << name;
  }
  EXPECT_TRUE(MelFrontend::validate(MelFrontendConfig{}).empty());
  EXPECT_EQ(MelFrontend::check(MelFrontendConfig{}, "family"), TRANSCRIBE_OK);
  MelFrontendConfig tiny;
  tiny.n_fft = 400;
  tiny.win_length = 1;
  const MelFrontend fe(tiny);  // a one-sample symmetric window is just 1
  // A one-sample window in an FFT of 400 sits at (400 - 1) / 2 = 199, rounded down. The usual Hann
  // formula would divide by win_length - 1 = 0 here.
  EXPECT_EQ(fe.analysis_window()[199], 1.0);
}

// A config the tables could be built for, but not from a model file the engine runs: audio at
// another rate, frames of a sample or a hop past the FFT, an FFT of 2^15, a pre-emphasis outside
// [0, 1], a band past Nyquist, filters or a window that are not finite. The line names the key.
TEST(MelFrontend, ModelFileSettingsNoFrontEndRunsAreRefusedAtLoad) {
  auto with = [](auto edit) {
    MelFrontendConfig c;
    edit(c);
    return c;
  };
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    MelFrontendConfig config;
    const char* message;  // null: accepted
    // Empty braces keep the default key names; a row overrides a key to show that the message uses
    // the family's own name.
    MelFrontend::SettingKeys keys = {};
  };
  // The limits in the messages follow from the config: 16 samples are 1 ms at 16 kHz, the hop's
  // upper limit of 512 is n_fft, and 8000 Hz is half the sample rate. f_max = 1e30 is accepted
  // with a supplied filterbank because the band matters just for computed filters, and the same
  // value without one is refused.
  const Case cases[] = {
      {"the defaults", MelFrontendConfig{}, nullptr},
      {"a pre-emphasis of 1 and the band to Nyquist", with([](auto& c) {
         c.pre_emphasis = 1.0f;
         c.f_max = 8000.0f;
       }),
       nullptr},
      {"a band past Nyquist under a supplied filterbank", with([](auto& c) {
         // The full 128 x 257 values, so that the size check passes.
         c.mel_filterbank.assign(128 * 257, 0.1f);
         c.f_max = 1e30f;
       }),
       nullptr},
      {"audio at 8 kHz", with([](auto& c) { c.sample_rate = 8000; }),
       "family: \"stt.frontend.sample_rate\" = 8000 Hz is not the 16000 Hz the engine's audio arrives at"},
      {"a hop of one sample", with([](auto& c) { c.hop_length = 1; }),
       "family: \"stt.frontend.hop_length\" = 1 is out of range [16, 512]"},
      {"a window of one sample", with([](auto& c) { c.win_length = 1; }),
       "family: \"stt.frontend.win_length\" = 1 is out of range [16, 16384]"},
      {"an FFT of 2^15", with([](auto& c) { c.n_fft = 1 << 15; }),
       "family: \"stt.frontend.n_fft\" = 32768 is out of range [2, 16384]"},
      {"a negative pre-emphasis", with([](auto& c) { c.pre_emphasis = -1e30f; }),
       "family: \"stt.frontend.pre_emphasis\" = -1e+30 is out of range [0, 1]"},
      {"a pre-emphasis above 1", with([](auto& c) { c.pre_emphasis = 1.5f; }),
       "family: \"stt.frontend.pre_emphasis\" = 1.5 is out of range [0, 1]"},
      {"a band past Nyquist", with([](auto& c) { c.f_max = 1e30f; }),
       "family: \"stt.frontend.f_max\" = 1e+30 is out of range [0, 8000]"},
      {"a band edge under the family's own key",
       with([](auto& c) { c.f_max = 8001.0f; }),
       "family: \"x.mel_upper_hz\" = 8001 is out of range [0, 8000]",
       {.f_max = "x.mel_upper_hz"}},
      {"a NaN filter", with([](auto& c) {
         c.mel_filterbank.assign(128 * 257, 0.1f);
         // One bad value inside the second row is enough: index 300 is mel bin 1, FFT bin 43.
         c.mel_filterbank[300] = kNan;
       }),
       "family: MelFrontend: the mel filterbank holds a value that is not finite"},
      {"an infinite window value", with([](auto& c) {
         // 400 values to match the default win_length, so the refusal comes from the infinity and
         // not from the length.
         c.window_values.assign(400, 0.5f);
         c.window_values[7] = std::numeric_limits<float>::infinity();
       }),
       "family: MelFrontend: the window holds a value that is not finite"},
      {"a negative log floor", with([](auto& c) { c.log_clamp_min = -1.0f; }),
       "family: MelFrontend: global_log_mel_max (1.5) and log_clamp_min (-1) must be finite"},
      {"an infinite global maximum",
       with([](auto& c) { c.global_log_mel_max = std::numeric_limits<float>::infinity(); }),
       "family: MelFrontend: global_log_mel_max (inf) and log_clamp_min (0) must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Shows that the refusals below come from the limits check() adds, not from validate().
    EXPECT_TRUE(MelFrontend::validate(c.config).empty()) << "the tables could be built";
    velto::engine_testing::LogCapture log;
    EXPECT_EQ(MelFrontend::check(c.config, "family", c.keys),
              c.message == nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log.dump();
    }
  }
}

}  // namespace
}  // namespace transcribe
