// Tests of the medasr family on small random-weight models, checked against an independent numpy
// forward pass, and of its decoding on hand-made logits.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/medasr/medasr_test_model.h"
#include "engine/models/medasr/model.h"
#include "engine/models/medasr/names.h"
#include "engine/testing/case_names.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::medasr;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::MedAsrSpec;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::testing_support::TempDir;

std::vector<float> tones(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 250, 3000, seed); }

// The spec and path are captured by value because the filler can run after the defaulted arguments
// are gone.
velto::engine_testing::FillModel medasr_file(const MedAsrSpec& spec = {}, const std::filesystem::path& dump = {}) {
  return [spec, dump](GgufBuilder& b) { fill_medasr_model(b, spec, dump); };
}

// A written and loaded test model in its own folder.
struct Fixture : velto::engine_testing::FamilyFixture<MedAsrSession, MedAsrModel> {
  explicit Fixture(const MedAsrSpec& spec = {}, const std::filesystem::path& dump = {})
      : FamilyFixture(medasr_file(spec, dump)) {}
};

struct EncoderCase {
  const char* what;
  uint32_t conv_kernel;
  float ff_w1, conv_w1;
};

class EndToEnd : public ::testing::TestWithParam<EncoderCase> {};

// Runs one clip through the C interface and through the numpy reference on the same weights, which
// the fixture dumps into `ref`. Features, logits and tokens are compared in that order, so the
// first mismatch shows the stage where the two part.
TEST_P(EndToEnd, TranscribesAsTheNumpyReferenceThroughTheFlatInterface) {
  const EncoderCase& c = GetParam();
  TempDir ref;
  MedAsrSpec spec;
  spec.conv_kernel = c.conv_kernel;
  spec.ff_residual_w1 = c.ff_w1;
  spec.conv_residual_w1 = c.conv_w1;
  Fixture fx(spec, ref.path());
  ASSERT_NE(fx.session(), nullptr);
  EXPECT_STREQ(transcribe_model_variant_string(fx.model()), "medasr");
  const std::vector<float> audio = tones(24000);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(fx.session(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);

  velto::engine_testing::write_f32_file(ref.path() / "audio.f32", audio);
  // The values given as literals repeat those in fill_medasr_model (epsilon 1e-5, theta 10000,
  // clamp 1e-6); a change there has to be made here too, or the reference computes another model.
  velto::engine_testing::ReferenceParams()
      .set("num_mels", spec.num_mels)
      .set("n_heads", spec.n_heads)
      .set("n_layers", spec.n_layers)
      .set("conv_kernel", spec.conv_kernel)
      .set("eps", "1e-5")
      .set("theta", 10000)
      .set("log_clamp_min", "1e-6")
      .set("ff_w0", spec.ff_residual_w0)
      .set("ff_w1", spec.ff_residual_w1)
      .set("conv_w0", spec.conv_residual_w0)
      .set("conv_w1", spec.conv_residual_w1)
      .write(ref.path());
  ASSERT_TRUE(velto::engine_testing::run_reference(VELTO_MEDASR_REFERENCE, ref.path()));

  const MedAsrSession* s = fx.s();
  // 24000 samples: 148 frames, then 73 and 36 encoder frames.
  EXPECT_EQ(s->features.size(), 148u * spec.num_mels);
  EXPECT_LT(max_abs_diff(read_f32_file(ref.path() / "features.f32"), s->features), 1e-3) << "features differ from numpy";
  EXPECT_EQ(s->logits.size(), 36u * velto::engine_testing::medasr_test_pieces().size());
  EXPECT_LT(max_abs_diff(read_f32_file(ref.path() / "logits.f32"), s->logits), 2e-3) << "logits differ from numpy";
  std::vector<std::pair<int32_t, int32_t>> want;
  const std::vector<int32_t> pairs = velto::engine_testing::read_ints(ref.path() / "tokens.txt");
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) want.emplace_back(pairs[i], pairs[i + 1]);
  ASSERT_GE(want.size(), 3u) << "the reference emitted too few tokens to tell anything";
  ASSERT_EQ(s->tokens.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s->tokens[i].id, want[i].first) << i;
    // A hop of 160 samples at 16 kHz is 10 ms, and each of the two stride-2 convolutions doubles
    // it to give 40 ms. A token at frame 5 spans 200 to 240 ms.
    EXPECT_EQ(s->tokens[i].t0_ms, want[i].second * 40) << i;
    EXPECT_EQ(s->tokens[i].t1_ms, want[i].second * 40 + 40) << i;
  }
  EXPECT_TRUE(s->segments.empty());
  EXPECT_EQ(s->timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
}

// The two cases put the 0.5 on different modules, so a mix-up of feed-forward and convolution
// weights would show. Kernel 4 needs 3 frames of padding to keep the length, 1 on the left and 2
// on the right; kernel 3 needs 1 on either side.
INSTANTIATE_TEST_SUITE_P(Encoders, EndToEnd,
                         ::testing::Values(EncoderCase{"odd kernel, half-step feed-forward", 3, 0.5f, 1.0f},
                                           EncoderCase{"even kernel padded one more on the right", 4, 1.0f, 0.5f}),
                         velto::engine_testing::CaseWhatName{});

TEST(MedAsrDecode, NeverEmitsControlIdsAndSplitsRepeatsOnlyAtBlanks) {
  constexpr int32_t V = 10;
  // Builds one row of V logits per listed id, 2 at that id and 0 elsewhere, so a position in the
  // list is the frame number.
  auto frames = [](std::initializer_list<int32_t> best) {
    std::vector<float> z;
    for (int32_t k : best) {
      for (int32_t v = 0; v < V; ++v) z.push_back(v == k ? 2.0f : 0.0f);
    }
    return z;
  };
  struct Case {
    const char* what;
    std::vector<float> logits;
    std::vector<std::pair<int32_t, int32_t>> want;  // id, frame
  };
  // In the first row 7, 7 merge into one token at frame 0, the blank at frame 2 lets the 7 at
  // frame 3 count again, both 3s give nothing, and 9 keeps its own frame, 6. The last row is a
  // single frame in which ids 4 and 5 both score 3.
  const Case cases[] = {
      {"a blank splits a repeat, control ids vanish", frames({7, 7, 0, 7, 3, 3, 9}), {{7, 0}, {7, 3}, {9, 6}}},
      {"a control id between repeats does not split them", frames({5, 2, 5, 0, 1}), {{5, 0}, {5, 2}}},
      {"all blank", frames({0, 0}), {}},
      {"a tie goes to the lower id", std::vector<float>{0, 0, 0, 0, 3, 3, 0, 0, 0, 0}, {{4, 0}}},
  };
  for (const Case& c : cases) {
    const std::vector<MedAsrEmission> e =
        ctc_greedy_decode(c.logits.data(), static_cast<int32_t>(c.logits.size() / V), V, 0);
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const MedAsrEmission& x : e) got.emplace_back(x.id, x.frame);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(MedAsrDecode, ResultDropsOneLeadingSpaceAndTimesTokensAt40Ms) {
  Fixture fx;
  ASSERT_NE(fx.session(), nullptr);
  // Ids: 4 "▁the", 5 "▁patient", 6 "▁".
  struct Case {
    std::vector<MedAsrEmission> e;
    const char* text;
  };
  // The second case starts with two spaces, one from the bare marker and one from the next piece,
  // and keeps one of them: only a single space is dropped.
  const Case cases[] = {{{{4, 0}, {5, 3}}, "the patient"}, {{{6, 1}, {4, 2}}, " the"}};
  for (const Case& c : cases) {
    // Both cases share one session, so the size check also shows that a second result replaces the
    // first instead of adding to it.
    emit_result(fx.s(), *fx.m(), c.e);
    EXPECT_EQ(fx.s()->text, c.text);
    EXPECT_EQ(fx.s()->tokens.size(), c.e.size());
  }
  // These checks see the last case. The token keeps its raw marker piece although the text lost
  // that space, and frame 2 starts at 2 * 40 = 80 ms.
  EXPECT_EQ(fx.s()->tokens[0].text, "\xE2\x96\x81");
  EXPECT_EQ(fx.s()->tokens[1].t0_ms, 80);
  EXPECT_EQ(fx.s()->tokens[1].t1_ms, 120);
  EXPECT_TRUE(fx.s()->has_result);
}

TEST(MedAsrBatch, EqualsSingleRunsForEqualAndUnequalLengthsAndFallsBackOnAnEmptyUtterance) {
  Fixture fx;
  ASSERT_NE(fx.session(), nullptr);
  const std::vector<float> a = tones(20000, 1), c = tones(11000, 2), d = tones(20000, 4), empty;
  // Clips of 20000 samples give 30 encoder frames and the one of 11000 gives 16, so the unequal
  // batch mixes lengths. The empty clip sits between two good ones, whose results must still match
  // their single runs.
  const velto::engine_testing::BatchCase cases[] = {
      {"unequal", {&a, &c, &d}}, {"equal", {&a, &d}}, {"with empty", {&c, &empty, &a}}};
  // Each utterance's own frames of the batched logits equal its single run's.
  velto::engine_testing::expect_batch_equals_single(
      fx.session(), cases,
      {.run_batch = kMedAsrOps.run_batch, .output = [](const transcribe_session* s) -> const std::vector<float>& {
         return static_cast<const MedAsrSession*>(s)->logits;
       }});
}

// Two unpadded convolutions of kernel 3 and stride 2, as the numpy reference counts them.
TEST(MedAsrShapes, EncoderFramesOfTheTwoSubsamplingConvolutions) {
  Fixture fx;
  ASSERT_NE(fx.session(), nullptr);
  const MedAsrHParams& hp = fx.m()->hparams;
  const std::pair<int32_t, int32_t> subsampled[] = {{2, 0}, {3, 1}, {4, 1}, {5, 2}, {148, 73}};
  for (const auto& [t, want] : subsampled) EXPECT_EQ(subsampled_length(hp, t), want) << t;
  // Seven mel frames are the least that yield output: 7 becomes 3 and then 1, while 6 becomes 2,
  // shorter than the second kernel.
  const std::pair<int32_t, int32_t> encoded[] = {{6, 0}, {7, 1}, {10, 1}, {11, 2}, {148, 36}, {150, 36}, {151, 37}};
  for (const auto& [t, want] : encoded) EXPECT_EQ(encoder_length(hp, t), want) << t;
}

TEST(MedAsrRun, RefusesClipsTooShortAndWarnsPastTheRotaryRange) {
  struct Case {
    const char* what;
    uint32_t max_pos_emb;
    int n_samples;
    transcribe_status status;
    const char* message;
  };
  // With a window of 400 and a hop of 160, 300 samples fill no frame; 1200 fill 6, which shrink to
  // 2 and then 0; 16000 fill 98, which shrink to 48 and then 23, or 920 ms. Passing the trained
  // range only warns, and the run still succeeds.
  const Case cases[] = {
      {"shorter than one window", 1000, 300, TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
      {"six frames for two kernels of 3", 1000, 1200, TRANSCRIBE_ERR_GGUF_LOAD,
       "medasr run: clip of 1200 samples gives 6 mel frames, too few for the two subsampling convolutions (at "
       "least 7 needed)"},
      {"past the rotary range", 10, 16000, TRANSCRIBE_OK,
       "medasr run: audio is 0.9 s (23 encoder frames), beyond the 10-frame RoPE range this model was trained on"},
  };
  for (const Case& c : cases) {
    MedAsrSpec spec;
    spec.max_pos_emb = c.max_pos_emb;
    Fixture fx(spec);
    ASSERT_NE(fx.session(), nullptr);
    EXPECT_EQ(fx.m()->capabilities.max_audio_ms, int64_t{40} * c.max_pos_emb) << c.what;
    const std::vector<float> audio = tones(c.n_samples);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    LogCapture log;
    EXPECT_EQ(transcribe_run(fx.session(), audio.data(), c.n_samples, &rp), c.status) << c.what;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.dump();
    }
  }
}

TEST(MedAsrLoad, RefusesBrokenFilesWithTheirMessages) {
  namespace n = names;
  // Each case makes one change to a file that otherwise loads, so the message points at the check
  // under test. Numbers in the messages, such as 8 mel bands and width 16, are the spec's defaults
  // and move with them.
  const velto::engine_testing::LoadRefusal cases[] = {
      {"mel widths differ", [](GgufBuilder& b) { b.set_u32(n::kEncNumMelBins, 10); },
       "medasr: encoder.num_mel_bins (10) != frontend.num_mels (8)"},
      {"heads", [](GgufBuilder& b) { b.set_u32(n::kEncNHeads, 3); },
       "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=3)"},
      {"three subsampling layers", [](GgufBuilder& b) { b.set_u32(n::kEncSubNLayers, 3); },
       "medasr: unsupported subsampling shape (n_layers=3, stride=2) \xE2\x80\x94 only 2 stride-2 convs implemented"},
      {"rope type", [](GgufBuilder& b) { b.set_str(n::kEncRopeType, "yarn"); },
       "medasr: unsupported rope_type=yarn (expected default)"},
      {"missing key", [](GgufBuilder& b) { b.remove_key(n::kFrontendLogClampMin); },
       "medasr: required KV \"stt.frontend.log_clamp_min\" missing or wrong type"},
      {"filterbank of the wrong shape",
       [](GgufBuilder& b) {
         // Swaps the axes of the 8 by 257 filterbank. The element count stays 2056, so only a
         // check of the separate dimensions can notice.
         b.add_tensor(n::kMelFilterbank, GGML_TYPE_F32, {257, 8});
       },
       "frontend.mel_filterbank"},
  };
  velto::engine_testing::expect_load_refusals(medasr_file(), cases);
}

}  // namespace
