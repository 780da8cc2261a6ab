// Tests of the gigaam family on small random-weight models, checked against an independent
// numpy forward pass, and of its decoders on hand-made weights.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <complex>
#include <functional>

#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/gigaam/decoder.h"
#include "engine/models/gigaam/frontend.h"
#include "engine/models/gigaam/gigaam_test_model.h"
#include "engine/models/gigaam/model.h"
#include "engine/models/gigaam/names.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::gigaam;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::GigaamSpec;
using velto::engine_testing::LogCapture;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::run_audio;
using velto::testing_support::TempDir;

// A chirp with a little noise: enough spectral change for varied encoder frames.
std::vector<float> chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 1500, seed); }

// Both arguments are captured by value, so the returned function stays valid after default or
// temporary arguments are gone.
velto::engine_testing::FillModel gigaam_file(const GigaamSpec& spec = {}, const std::filesystem::path& dump = {}) {
  return [spec, dump](GgufBuilder& b) { fill_gigaam_model(b, spec, dump); };
}

using Fixture = velto::engine_testing::FamilyFixture<GigaamSession, GigaamModel>;

// The file is a flat run of id and frame pairs. Testing i + 1 against the size drops an unpaired
// last number and copes with an empty file.
std::vector<GigaamToken> read_ref_tokens(const std::filesystem::path& p) {
  std::vector<GigaamToken> out;
  const std::vector<int32_t> pairs = velto::engine_testing::read_ints(p);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) out.push_back({.id = pairs[i], .frame = pairs[i + 1]});
  return out;
}

// The reference has to run with the same sizes as the model file, so these come from the spec that
// built it.
void write_params(const std::filesystem::path& dir, const GigaamSpec& s) {
  velto::engine_testing::ReferenceParams()
      .set("head", s.head)
      .set("d_model", s.d_model)
      .set("n_heads", s.n_heads)
      .set("conv_kernel", s.conv_kernel)
      .set("subs_kernel", s.subs_kernel)
      .set("n_layers", s.n_layers)
      .set("n_fft", s.n_fft)
      .set("win_length", s.win_length)
      .set("hop_length", s.hop_length)
      .set("pred_hidden", s.pred_hidden)
      .write(dir);
}

// One parameter set for the end-to-end test: which head to build and how strongly its blank is
// favoured.
struct HeadCase {
  const char* head;
  float blank_bias;  // more blanks: the transducer then also moves on between emissions
};

// GoogleTest finds this by argument type and uses it to name the case in failure messages.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.head << " blank_bias " << c.blank_bias; }

class EndToEnd : public ::testing::TestWithParam<HeadCase> {};

// Runs the model and the numpy reference on the same weights and audio, then compares stage by
// stage, so that a failure shows where the two part: features, encoder output, tokens or text.
TEST_P(EndToEnd, TranscribesAsTheNumpyReferenceThroughTheFlatInterface) {
  TempDir ref_dir;
  const auto& ref = ref_dir.path();
  GigaamSpec spec;
  spec.head = GetParam().head;
  spec.blank_bias = GetParam().blank_bias;
  // The reference directory goes to the model builder as its dump path, so the fixture has to be
  // made before the reference script runs there.
  const Fixture fx(gigaam_file(spec, ref));
  ASSERT_NE(fx.session(), nullptr);
  EXPECT_STREQ(transcribe_model_arch_string(fx.model()), "gigaam");
  EXPECT_STREQ(transcribe_model_variant_string(fx.model()), "gigaam-v3-e2e-rnnt");
  const std::vector<float> audio = chirp(16000);
  ASSERT_EQ(run_audio(fx.loaded(), audio), TRANSCRIBE_OK);

  velto::engine_testing::write_f32_file(ref / "audio.f32", audio);
  write_params(ref, spec);
  // The script needs the audio and parameters written above, and the files read below are its
  // results.
  ASSERT_TRUE(velto::engine_testing::run_reference(VELTO_GIGAAM_REFERENCE, ref));

  const GigaamSession* s = fx.s();
  // The encoder's limit is ten times looser than the features' one, as rounding differences add up
  // through the layers.
  EXPECT_LT(max_abs_diff(read_f32_file(ref / "mel.f32"), s->features), 2e-4) << "log-mel features differ from numpy";
  EXPECT_LT(max_abs_diff(read_f32_file(ref / "enc.f32"), s->encoded), 2e-3) << "encoder output differs from numpy";

  const std::vector<GigaamToken> want = read_ref_tokens(ref / "tokens.txt");
  ASSERT_GE(want.size(), 3u) << "the reference emitted too few tokens to tell anything";
  // Stops the test on a count mismatch, since the loop below indexes both lists with one counter.
  ASSERT_EQ(s->tokens.size(), want.size());
  std::vector<int32_t> ids;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s->tokens[i].id, want[i].id) << "token " << i;
    // An encoder frame stands for 40 ms here, so a token emitted at frame 3 must span 120 to 160
    // ms.
    EXPECT_EQ(s->tokens[i].t0_ms, want[i].frame * 40) << "token " << i;
    EXPECT_EQ(s->tokens[i].t1_ms, want[i].frame * 40 + 40) << "token " << i;
    ids.push_back(want[i].id);
  }
  // The expected text is decoded from the reference's ids, not from the session's own tokens.
  std::string raw = fx.m()->vocab.decode(ids.data(), static_cast<int64_t>(ids.size()));
  EXPECT_EQ(s->raw_text, raw);
  // The public text loses one leading space, while raw_text keeps it.
  EXPECT_EQ(std::string(transcribe_full_text(fx.session())), raw[0] == ' ' ? raw.substr(1) : raw);
}

// The third case repeats the transducer with a blank bias of 2, so that frames without a token are
// covered too.
INSTANTIATE_TEST_SUITE_P(Heads, EndToEnd,
                         ::testing::Values(HeadCase{"ctc", 0.0f}, HeadCase{"rnnt", 0.0f}, HeadCase{"rnnt", 2.0f}));

// The batch runs against single runs of the same utterances.
class Batch : public ::testing::TestWithParam<const char*> {};

// Compares a batch with one-by-one runs of the same audio for three mixes of lengths, under both
// heads.
TEST_P(Batch, EqualsSingleRunsForEqualAndUnequalLengthsAndFallsBackOnAnEmptyUtterance) {
  GigaamSpec spec;
  spec.head = GetParam();
  const Fixture fx(gigaam_file(spec));
  ASSERT_NE(fx.session(), nullptr);
  // The first and third signals share a length but not a seed, so results handed to the wrong
  // utterance would show even in the equal-length batch. The 7000-sample one forces padding.
  const std::vector<float> a = chirp(12000, 1), c = chirp(7000, 2), d = chirp(12000, 4), empty;
  const velto::engine_testing::BatchCase cases[] = {
      {"unequal", {&a, &c, &d}}, {"equal", {&a, &d}}, {"with empty", {&a, &empty, &c}}};
  velto::engine_testing::expect_batch_equals_single(fx.session(), cases, {.run_batch = kGigaamOps.run_batch});
}

INSTANTIATE_TEST_SUITE_P(Heads, Batch, ::testing::Values("ctc", "rnnt"));

// Starts from a loadable file for each head, breaks it one way per case and expects the load to
// fail with the given message.
TEST(GigaamLoad, RefusesBrokenFilesWithTheirMessages) {
  namespace n = names;
  // The expected numbers follow from the base file, such as d_model 16 and 8 mel bands. The
  // missing-key case stores the key as a string, which must count as absent. The tensor-shape case
  // changes only the declared feed-forward width, so the first weight that depends on it no longer
  // fits.
  const velto::engine_testing::LoadRefusal ctc_cases[] = {
      {"upper-case head", [](GgufBuilder& b) { b.set_str(n::kHeadKind, "CTC"); },
       "gigaam: unsupported stt.gigaam.head_kind=CTC"},
      {"missing key", [](GgufBuilder& b) { b.set_str(n::kEncDModel, "16"); },
       "gigaam: required KV \"stt.gigaam.encoder.d_model\" missing or wrong type"},
      {"heads", [](GgufBuilder& b) { b.set_u32(n::kEncNHeads, 3); },
       "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
      {"even subsampling kernel", [](GgufBuilder& b) { b.set_u32(n::kEncSubsKernelSize, 4); },
       "gigaam: subs_kernel_size=4 must be odd"},
      {"attention", [](GgufBuilder& b) { b.set_str(n::kEncSelfAttentionModel, "rel_pos"); },
       "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
      {"conv norm", [](GgufBuilder& b) { b.set_str(n::kEncConvNormType, "batch_norm"); },
       "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
      {"ctc width", [](GgufBuilder& b) { b.set_u32(n::kHeadFeatIn, 8); },
       "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
      {"window longer than the transform", [](GgufBuilder& b) { b.set_u32(n::kFrontendWinLength, 400); },
       "gigaam: win_length (400) > n_fft (320)"},
      {"feature width", [](GgufBuilder& b) { b.set_u32(n::kEncFeatIn, 16); },
       "gigaam: encoder.feat_in (16) != frontend.num_mels (8)"},
      {"tensor shape", [](GgufBuilder& b) { b.set_u32(n::kEncDFf, 48); },
       "gigaam: tensor \"enc.blocks.0.ff1.linear1.weight\" shape mismatch"},
  };
  // These need the transducer head, because a CTC file has no predictor or joint to check.
  const velto::engine_testing::LoadRefusal rnnt_cases[] = {
      {"vocab", [](GgufBuilder& b) { b.set_u32(n::kPredictorVocab, 5); },
       "gigaam: pred_vocab (5) != joint_n_classes (6)"},
      {"no predictor layer", [](GgufBuilder& b) { b.set_u32(n::kPredictorNLayers, 0); },
       "gigaam: rnnt predictor has no LSTM layer (n_layers=0)"},
      {"no classes",
       [](GgufBuilder& b) {
         // Both counts go to zero together: changing just one would break their equality, which
         // the vocab case already covers.
         b.set_u32(n::kPredictorVocab, 0);
         b.set_u32(n::kJointNumClasses, 0);
       },
       "gigaam: rnnt joint has no output classes (num_classes=0)"},
  };
  velto::engine_testing::expect_load_refusals(gigaam_file({.head = "ctc"}), ctc_cases);
  velto::engine_testing::expect_load_refusals(gigaam_file({.head = "rnnt"}), rnnt_cases);
}

// Checks what a loaded model reports about itself, without transcribing anything.
TEST(GigaamLoad, ReportsItsCapabilities) {
  const Fixture fx([](GgufBuilder& b) {
    // The variant is overwritten after the default fill, which shows that the reported name comes
    // from the file.
    fill_gigaam_model(b, {});
    b.set_str("stt.variant", "gigaam-v3-ctc");
  });
  ASSERT_NE(fx.model(), nullptr);
  EXPECT_STREQ(transcribe_model_variant_string(fx.model()), "gigaam-v3-ctc");
  const transcribe_model* m = fx.model();
  EXPECT_EQ(m->capabilities.max_audio_ms, 25000);
  EXPECT_EQ(m->capabilities.native_sample_rate, 16000);
  EXPECT_EQ(m->capabilities.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
  // Comparing the whole mask also proves that no other feature bit is set.
  EXPECT_EQ(m->features, uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS);
  EXPECT_FALSE(m->capabilities.supports_streaming);
}

// Audio that is too long must lead to a warning and not to an error, and must still give tokens.
TEST(GigaamRun, WarnsAboutAudioBeyondTheTrainedWindowAndStillTranscribes) {
  const Fixture fx(gigaam_file());
  ASSERT_NE(fx.session(), nullptr);
  LogCapture log;
  // 30 * 16000 samples are 30.0 s at 16 kHz, past the 25 s limit. The capture is in place before
  // the run so that it sees the warning.
  ASSERT_EQ(run_audio(fx.loaded(), chirp(30 * 16000)), TRANSCRIBE_OK);
  EXPECT_TRUE(log.contains("gigaam run: audio is 30.0 s, beyond the ~25 s window")) << log.dump();
  EXPECT_FALSE(fx.s()->tokens.empty());
}

// ---- Front end ---------------------------------------------------------------------------------

GigaamFrontend tiny_frontend(int32_t win, int32_t hop) {
  GigaamFrontend fe;
  fe.n_fft = 8;
  // Must stay n_fft / 2 + 1, as compute_log_mel steps through the filterbank in rows of this many
  // weights.
  fe.n_bins = 5;
  fe.num_mels = 2;
  fe.win_length = win;
  fe.hop_length = hop;
  fe.window.assign(static_cast<size_t>(win), 1.0f);
  // Two rows of five weights: band 0 sums all bins and band 1 picks bin 2 alone, which makes the
  // expected values easy to work out by hand.
  fe.filterbank = {1, 1, 1, 1, 1, 0, 0, 1, 0, 0};
  return fe;
}

// Checks the frame count with silent input first, then the spectrum and filterbank on one frame of
// known content.
TEST(GigaamFrontend, FramesWithoutPaddingAndClampsTheLog) {
  struct Case {
    int32_t win, hop, samples;
    transcribe_status status;
    int32_t frames;
  };
  // The cases are a single exact window, one sample too few, a tail that is dropped (19 samples, 3
  // frames), a hop of 0 that gives one frame, and a window shorter than the transform, where (11 -
  // 6) / 2 + 1 = 3.
  for (const Case& c : {Case{8, 4, 8, TRANSCRIBE_OK, 1}, Case{8, 4, 7, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
                        Case{8, 4, 19, TRANSCRIBE_OK, 3}, Case{8, 0, 50, TRANSCRIBE_OK, 1},
                        Case{6, 2, 11, TRANSCRIBE_OK, 3}}) {
    const GigaamFrontend fe = tiny_frontend(c.win, c.hop);
    const std::vector<float> silence(static_cast<size_t>(c.samples), 0.0f);
    std::vector<float> features;
    int32_t frames = 0;
    ASSERT_EQ(compute_log_mel(fe, silence.data(), c.samples, 2, &features, &frames), c.status) << c.samples;
    // After a refusal there are no features to look at.
    if (c.status != TRANSCRIBE_OK) continue;
    EXPECT_EQ(frames, c.frames) << c.samples;
    ASSERT_EQ(features.size(), static_cast<size_t>(2 * c.frames));
    // Silence has zero power in both bands, so each value must sit exactly on the log's floor.
    for (float v : features) EXPECT_FLOAT_EQ(v, std::log(1e-9f));
  }
  // A constant frame of ones: bin 0 holds the whole power (win^2), band 0 sums every bin.
  const GigaamFrontend fe = tiny_frontend(6, 2);
  const std::vector<float> ones(6, 1.0f);
  std::vector<float> features;
  int32_t frames = 0;
  ASSERT_EQ(compute_log_mel(fe, ones.data(), 6, 1, &features, &frames), TRANSCRIBE_OK);
  // Six ones in eight points: |X_k|^2 = 36, and for k = 1..4 the geometric sums below.
  double power[5];
  for (int k = 0; k < 5; ++k) {
    std::complex<double> x(0, 0);
    // A direct sum over the six non-zero points, independent of the FFT under test. The two
    // zero-padded points add nothing and are left out.
    for (int j = 0; j < 6; ++j) x += std::polar(1.0, -2 * M_PI * j * k / 8);
    power[k] = std::norm(x);
  }
  // The bins come to 36, about 3.41, 2, about 0.59 and 0, so the band holds 42 and its log is
  // about 3.74.
  EXPECT_NEAR(features[0], std::log(power[0] + power[1] + power[2] + power[3] + power[4]), 1e-5);
  // Bin 2 alone has power 2, so the expected value is log 2, about 0.69.
  EXPECT_NEAR(features[1], std::log(power[2]), 1e-5);
}

// ---- Decoders on hand-made weights ---------------------------------------------------------------

// A CTC head whose logits are the encoder rows themselves (identity weights).
GigaamHostDecoder identity_ctc(int32_t V) {
  GigaamHostDecoder dec;
  dec.d_model = dec.V = V;
  dec.ctc_w.assign(static_cast<size_t>(V) * V, 0.0f);
  // The diagonal entry of row i makes logit i equal to input value i; the zero bias leaves it
  // unchanged.
  for (int32_t i = 0; i < V; ++i) dec.ctc_w[static_cast<size_t>(i) * V + i] = 1.0f;
  dec.ctc_b.assign(static_cast<size_t>(V), 0.0f);
  return dec;
}

// Covers the collapsing rule, the choice on equal scores and the refusal of a head whose arrays do
// not fit its sizes.
TEST(GigaamDecoder, CtcCollapsesRepeatsAndDropsBlanks) {
  struct Case {
    const char* what;
    std::vector<int32_t> best;  // per frame; 2 is the blank of V = 3
    std::vector<std::pair<int32_t, int32_t>> want;
  };
  // In the first case frame 0 emits class 0, frame 1 repeats it, frame 2 is blank, frame 3 emits 0
  // again because the blank came between, frame 4 emits 1 and frame 5 repeats that. A kept token
  // carries the frame where its run starts.
  for (const Case& c : {Case{"repeat split by blank", {0, 0, 2, 0, 1, 1}, {{0, 0}, {0, 3}, {1, 4}}},
                        Case{"all blank", {2, 2, 2}, {}},
                        Case{"alternating", {1, 0, 1}, {{1, 0}, {0, 1}, {1, 2}}}}) {
    const GigaamHostDecoder dec = identity_ctc(3);
    std::vector<float> enc;
    for (int32_t k : c.best) {
      // Puts 2 at the wanted class and 0 elsewhere, so with identity weights that class wins the
      // frame outright.
      for (int32_t v = 0; v < 3; ++v) enc.push_back(v == k ? 2.0f : 0.0f);
    }
    std::vector<GigaamToken> out;
    ASSERT_EQ(ctc_greedy_decode(dec, enc.data(), static_cast<int32_t>(c.best.size()), &out), TRANSCRIBE_OK);
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const GigaamToken& t : out) got.emplace_back(t.id, t.frame);
    EXPECT_EQ(got, c.want) << c.what;
  }
  // A tie goes to the lower class.
  const GigaamHostDecoder dec = identity_ctc(3);
  // Classes 0 and 1 score the same and the blank scores less, so only the tie rule decides.
  const std::vector<float> tie = {1.0f, 1.0f, 0.0f};
  std::vector<GigaamToken> out;
  ASSERT_EQ(ctc_greedy_decode(dec, tie.data(), 1, &out), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 0);
  GigaamHostDecoder broken = identity_ctc(3);
  // One bias is removed while V stays 3, so the decoder must notice 2 values where it expects 3
  // instead of reading past the end.
  broken.ctc_b.pop_back();
  LogCapture log;
  EXPECT_EQ(ctc_greedy_decode(broken, tie.data(), 1, &out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("gigaam decoder (ctc): host head shape mismatch (ctc_w=9 expected=9, ctc_b=2 expected=3)"));
}

// A one-unit transducer: the joint sees only the encoder value, so the token is emitted where
// value * gain + bias beats the blank's zero logit; the predictor never changes the outcome.
GigaamHostDecoder one_unit_transducer(float gain, float bias) {
  GigaamHostDecoder dec;
  dec.d_model = 1;
  dec.H = 1;
  dec.J = 1;
  dec.V = 2;  // token 0, blank 1
  dec.embed = {0.5f, -0.5f};
  // With one unit and one input, each weight array holds a single value for each of the LSTM's
  // four gates.
  dec.first_layer.push_back({.wx = {0.1f, 0.2f, 0.3f, 0.4f}, .wh = {0.1f, 0.1f, 0.1f, 0.1f}, .bias = {0, 0, 0, 0}});
  dec.joint_enc_w = {1.0f};
  dec.joint_enc_b = {0.0f};
  // A zero weight cuts the predictor off from the joint, so its state may change after a token
  // without moving any logit.
  dec.joint_pred_w = {0.0f};
  dec.joint_pred_b = {0.0f};
  // Row 0 gives the token the logit value * gain + bias; row 1, the blank, stays at 0 whatever the
  // input.
  dec.joint_out_w = {gain, 0.0f};
  dec.joint_out_b = {bias, 0.0f};
  return dec;
}

// Checks when the transducer leaves a frame: on a blank, or once the symbol limit is reached.
TEST(GigaamDecoder, RnntEmitsUpToTheSymbolLimitAndSkipsBlankFrames) {
  struct Case {
    const char* what;
    float gain, bias;
    int32_t T, hot_frame;  // hot_frame: the one frame with encoder value 1 (-1: none)
    std::vector<std::pair<int32_t, int32_t>> want;
  };
  // Nothing changes between steps on the hot frame, so the token keeps winning there until the
  // limit of ten ends it.
  std::vector<std::pair<int32_t, int32_t>> ten_at_65(10, {0, 65});
  std::vector<std::pair<int32_t, int32_t>> ten_each;
  for (int32_t t = 0; t < 3; ++t) ten_each.insert(ten_each.end(), 10, {0, t});
  // With bias 1 the token beats the blank on all three frames, ten times each. With gain 10 and
  // bias -5 its logit is -5 on silent frames and 5 on frame 65, so 65 blank frames pass before the
  // first token. With bias -1 the blank wins throughout and the list stays empty.
  for (const Case& c : {Case{"never blank", 0.0f, 1.0f, 3, -1, ten_each},
                        Case{"first token late", 10.0f, -5.0f, 70, 65, ten_at_65},
                        Case{"always blank", 0.0f, -1.0f, 40, -1, {}}}) {
    const GigaamHostDecoder dec = one_unit_transducer(c.gain, c.bias);
    std::vector<float> enc(static_cast<size_t>(c.T), 0.0f);
    if (c.hot_frame >= 0) enc[static_cast<size_t>(c.hot_frame)] = 1.0f;
    std::vector<GigaamToken> out;
    // The expected lists assume ten symbols per frame, so a change to this constant would have to
    // be carried into them.
    ASSERT_EQ(rnnt_greedy_decode(dec, enc.data(), c.T, kMaxSymbolsPerFrame, &out), TRANSCRIBE_OK);
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const GigaamToken& t : out) got.emplace_back(t.id, t.frame);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
