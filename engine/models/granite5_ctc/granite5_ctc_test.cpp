// Tests of the granite5_ctc family on small random-weight models, checked against an independent
// numpy forward pass, and of its decoding on hand-made logits.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/granite5_ctc/granite5_ctc_test_model.h"
#include "engine/models/granite5_ctc/model.h"
#include "engine/models/granite5_ctc/names.h"
#include "engine/testing/case_names.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::granite5_ctc;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::Granite5CtcSpec;
using velto::engine_testing::LogCapture;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::testing_support::TempDir;

// Clips of the same length need different seeds where a test must tell them apart: the batch test
// would otherwise miss two equally long utterances being swapped.
std::vector<float> sweep(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 300, 2500, seed); }

velto::engine_testing::FillModel granite5_ctc_file(const Granite5CtcSpec& spec = {},
                                                   const std::filesystem::path& dump = {}) {
  // Both arguments are captured by value, since the defaults are temporaries that are gone by the
  // time the returned function runs.
  return [spec, dump](GgufBuilder& b) { fill_granite5_ctc_model(b, spec, dump); };
}

// A written and loaded test model in its own folder.
struct Fixture : velto::engine_testing::FamilyFixture<Granite5CtcSession, Granite5CtcModel> {
  // With an empty dump path no reference files are written. A test that compares with numpy passes
  // a folder, which has to exist before the fixture is built.
  explicit Fixture(const Granite5CtcSpec& spec = {}, const std::filesystem::path& dump = {})
      : FamilyFixture(granite5_ctc_file(spec, dump)) {}
};

struct EncoderCase {
  const char* what;
  // Zero-based indices of the blocks that halve the frame count, in any order; empty keeps the
  // time resolution.
  std::vector<int32_t> subsample;
  // Counts blocks from one, unlike subsample, so that 0 can mean no self-conditioning.
  uint32_t self_cond;
  int n_samples;
  // For 16000 samples, 100 hops of 160 make 50 stacked frames, and one halving leaves 25. For
  // 13000 samples, 81 hops make (81 + 1) / 2 = 41 stacked frames, and two halvings leave 20 and
  // then 10, as a block drops an odd last frame.
  int32_t final_frames;  // encoder frames the CTC head sees
};

class EndToEnd : public ::testing::TestWithParam<EncoderCase> {};

// The model writer and the reference program share the folder ref, so both sides work from the
// same weights. The test adds the audio and the hyperparameters, and the reference leaves its
// features, logits and token ids there. The checks go from the front end to the final text, so the
// first one to fail shows the stage where the two sides part.
TEST_P(EndToEnd, TranscribesAsTheNumpyReferenceThroughTheFlatInterface) {
  const EncoderCase& c = GetParam();
  TempDir ref;
  Granite5CtcSpec spec;
  spec.subsample_layers = c.subsample;
  spec.self_cond_layer = c.self_cond;
  Fixture fx(spec, ref.path());
  ASSERT_NE(fx.session(), nullptr);
  EXPECT_STREQ(transcribe_model_variant_string(fx.model()), "granite-speech-5.0-470m-turboctc");
  const std::vector<float> audio = sweep(c.n_samples);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(fx.session(), audio.data(), c.n_samples, &rp), TRANSCRIBE_OK);

  velto::engine_testing::write_f32_file(ref.path() / "audio.f32", audio);
  std::ostringstream sub;
  // Keeps the order of the case, so {2, 0} becomes "2,0" and the reference sees the unsorted list
  // too.
  for (size_t i = 0; i < c.subsample.size(); ++i) sub << (i ? "," : "") << c.subsample[i];
  velto::engine_testing::ReferenceParams params;
  params.set("num_mels", spec.num_mels)
      .set("n_heads", spec.n_heads)
      .set("head_dim", spec.head_dim)
      .set("context_size", spec.context_size)
      .set("max_pos_emb", spec.max_pos_emb)
      .set("conv_kernel", spec.conv_kernel)
      .set("n_layers", spec.n_layers)
      .set("self_cond_layer", c.self_cond);
  // Without halving blocks the key is left out altogether instead of being written with an empty
  // value.
  if (!c.subsample.empty()) params.set("subsample", sub.str());
  params.write(ref.path());
  ASSERT_TRUE(velto::engine_testing::run_reference(VELTO_GRANITE5_CTC_REFERENCE, ref.path()));

  const Granite5CtcSession* s = fx.s();
  // The features get the tighter bound; the logits are allowed twice as much because rounding
  // differences add up through the blocks.
  EXPECT_LT(max_abs_diff(read_f32_file(ref.path() / "features.f32"), s->features), 1e-3) << "features differ from numpy";
  // One row of scores per encoder frame and one score per piece: 25 frames of 11 pieces make 275
  // values in the first case.
  EXPECT_EQ(s->logits.size(), static_cast<size_t>(c.final_frames) * velto::engine_testing::granite5_ctc_test_pieces().size());
  EXPECT_LT(max_abs_diff(read_f32_file(ref.path() / "logits.f32"), s->logits), 2e-3) << "logits differ from numpy";
  const std::vector<int32_t> want = velto::engine_testing::read_ints(ref.path() / "tokens.txt");
  // Guards against an empty pass: if the random model emitted only blanks, two empty token lists
  // would compare equal and prove nothing.
  ASSERT_GE(want.size(), 3u) << "the reference emitted too few tokens to tell anything";
  std::vector<int32_t> got;
  for (const auto& t : s->tokens) got.push_back(t.id);
  EXPECT_EQ(got, want);
  EXPECT_EQ(s->raw_text, fx.m()->vocab.decode(want.data(), static_cast<int64_t>(want.size())));
  ASSERT_EQ(s->segments.size(), 1u);
  // The segment spans the whole clip in integer milliseconds, rounded down: 13000 samples are
  // 812.5 ms and give 812.
  EXPECT_EQ(s->segments[0].t1_ms, c.n_samples * 1000 / 16000);
  EXPECT_EQ(s->segments[0].n_tokens, static_cast<int32_t>(want.size()));
  EXPECT_EQ(s->timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
}

// 16000 samples: 100 frames, 50 stacked, so context blocks of 4 need padding at every depth.
INSTANTIATE_TEST_SUITE_P(
    Encoders, EndToEnd,
    ::testing::Values(EncoderCase{"one halving block, self-conditioned after block 1", {1}, 1, 16000, 25},
                      EncoderCase{"no halving, self-conditioned after the last block", {}, 3, 16000, 50},
                      EncoderCase{"two halving blocks given out of order, no self-conditioning", {2, 0}, 0, 13000, 10}),
    velto::engine_testing::CaseWhatName{});

// Works on hand-made scores with four classes and blank id 0, so no model is loaded and each
// expected emission can be read off the table.
TEST(Granite5CtcDecode, MergesRepeatsDropsBlanksAndBreaksTiesTowardsTheLowerId) {
  const int32_t V = 4;
  struct Case {
    const char* what;
    std::vector<std::vector<float>> frames;
    std::vector<int32_t> ids;
    // Frame at which each emission's run of equal ids starts, not the one where it ends.
    std::vector<int32_t> at;
  };
  // In the first case the best ids per frame are 1, 1, 0, 1, 3. Frames 0 and 1 merge into one
  // emission at frame 0, the blank at frame 2 lets the same id be emitted again at frame 3, and id
  // 3 follows at frame 4 without a blank, because a change of id is enough.
  const Case cases[] = {
      {"repeats merge, a blank splits them",
       {{0, 5, 0, 0}, {0, 5, 0, 0}, {5, 0, 0, 0}, {0, 5, 0, 0}, {0, 0, 0, 5}},
       {1, 1, 3},
       {0, 3, 4}},
      {"all blank", {{5, 0, 0, 0}, {5, 0, 0, 0}}, {}, {}},
      {"a tie goes to the lower id", {{0, 0, 3, 3}}, {2}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<float> z;
    // The decoder takes one flat array, frame after frame with V scores each.
    for (const auto& f : c.frames) z.insert(z.end(), f.begin(), f.end());
    const std::vector<CtcEmission> e = ctc_greedy_decode(z.data(), static_cast<int32_t>(c.frames.size()), V, 0);
    std::vector<int32_t> ids, at;
    for (const CtcEmission& x : e) {
      ids.push_back(x.id);
      at.push_back(x.frame);
    }
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(at, c.at) << c.what;
  }
  // The emission's p is the softmax probability of the chosen class over all four, blank included:
  // e^2 / (e^2 + 3), about 0.711.
  const float z[] = {0.0f, 2.0f, 0.0f, 0.0f};
  const std::vector<CtcEmission> e = ctc_greedy_decode(z, 1, V, 0);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NEAR(e[0].p, std::exp(2.0) / (std::exp(2.0) + 3.0), 1e-6);
}

// Calls emit_result directly with chosen ids; the fixture is needed just for its session and its
// vocabulary.
TEST(Granite5CtcDecode, TextCollapsesWhitespaceAndRawTextKeepsIt) {
  Fixture fx;
  ASSERT_NE(fx.session(), nullptr);
  // Ids: 1 "▁hello", 2 "▁world", 3 "▁", 4 "\n".
  std::vector<CtcEmission> e;
  // The ids start and end with bare spaces and have a line break in the middle, so leading,
  // trailing and inner whitespace are all covered. The probability and frame given here are not
  // checked.
  for (int32_t id : {3, 1, 4, 2, 3, 3}) e.push_back({id, 0.5f, 0});
  emit_result(fx.s(), *fx.m(), e, 1500);
  const Granite5CtcSession* s = fx.s();
  EXPECT_EQ(s->raw_text, "  hello\n world  ");
  EXPECT_EQ(s->text, "hello world");
  ASSERT_EQ(s->segments.size(), 1u);
  EXPECT_EQ(s->segments[0].text, "hello world");
  EXPECT_EQ(s->segments[0].t1_ms, 1500);
  // Whitespace tokens stay in the token list even though the cleaned text loses them, and each
  // token keeps its own leading space.
  EXPECT_EQ(s->tokens.size(), 6u);
  EXPECT_EQ(s->tokens[1].text, " hello");

  // A second result on the same session must replace the first entirely. No emissions still count
  // as a result, but one without segments, not one with a single empty segment.
  emit_result(fx.s(), *fx.m(), {}, 1500);
  EXPECT_TRUE(s->has_result);
  EXPECT_TRUE(s->segments.empty());
  EXPECT_TRUE(s->text.empty());
  EXPECT_EQ(s->timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
}

// The unequal batch needs the frame mask that the graph carries only for differing lengths, so
// padding must not leak into the shorter clip's logits. The equal batch runs without that mask,
// and the last one puts an empty utterance between two usable ones.
TEST(Granite5CtcBatch, EqualsSingleRunsForEqualAndUnequalLengthsAndFallsBackOnAnEmptyUtterance) {
  Fixture fx;
  ASSERT_NE(fx.session(), nullptr);
  const std::vector<float> a = sweep(16000, 1), c = sweep(9000, 2), d = sweep(16000, 4), empty;
  const velto::engine_testing::BatchCase cases[] = {
      {"unequal", {&a, &c, &d}}, {"equal", {&a, &d}}, {"with empty", {&c, &empty, &a}}};
  // Each utterance's own frames of the batched logits equal its single run's.
  velto::engine_testing::expect_batch_equals_single(
      fx.session(), cases,
      {.run_batch = kGranite5CtcOps.run_batch, .output = [](const transcribe_session* s) -> const std::vector<float>& {
         // The downcast holds because the session comes from this family's fixture.
         return static_cast<const Granite5CtcSession*>(s)->logits;
       }});
}

// The two cases stop at different stages: the first yields no frame in the front end, the second
// gets through it and fails while the encoder graph is built.
TEST(Granite5CtcRun, RefusesClipsTooShortForTheFrontEndOrTheHalvingBlocks) {
  struct Case {
    const char* what;
    std::vector<int32_t> subsample;
    int n_samples;
    transcribe_status status;
    const char* message;
  };
  // 100 samples are less than a hop of 160. 960 samples are 6 hops and (6 + 1) / 2 = 3 stacked
  // frames; block 0 halves them to 1 and block 1 to 0, which is the block the message names.
  const Case cases[] = {
      {"less than one hop", {1}, 100, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "granite5_ctc run: frontend failed on 100 samples (0.01 s) \xE2\x80\x94 the clip is too short to produce an "
       "encoder frame."},
      {"three frames halved twice", {0, 1}, 960, TRANSCRIBE_ERR_GGUF_LOAD,
       "granite5_ctc encoder: audio too short \xE2\x80\x94 the sequence collapses to 0 frames at subsampling block 1 "
       "(T_enc=3)"},
  };
  for (const Case& c : cases) {
    Granite5CtcSpec spec;
    spec.subsample_layers = c.subsample;
    // The halving blocks are part of the model file, so each case needs a model of its own.
    Fixture fx(spec);
    ASSERT_NE(fx.session(), nullptr);
    const std::vector<float> audio = sweep(c.n_samples);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    // Starts after the model is loaded, so the captured lines are those of the run.
    LogCapture log;
    EXPECT_EQ(transcribe_run(fx.session(), audio.data(), c.n_samples, &rp), c.status) << c.what;
    EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.dump();
  }
}

// Each case spoils one entry of an otherwise valid file, and the message must name the value found
// and usually what is accepted. The limits follow from the default spec with 3 blocks, 8 mel bands
// and max_pos_emb 5: self_cond_layer may equal 3, as it counts from one, while a halving block may
// be at most 2. A context of 7 frames has distances up to 6, one more than the table covers.
TEST(Granite5CtcLoad, RefusesBrokenFilesWithTheirMessages) {
  namespace n = names;
  const velto::engine_testing::LoadRefusal cases[] = {
      {"normalize", [](GgufBuilder& b) { b.set_str(n::kFrontendNormalize, "per_feature"); },
       "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"window", [](GgufBuilder& b) { b.set_str(n::kFrontendWindow, "hann"); },
       "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
      {"mel norm", [](GgufBuilder& b) { b.set_str(n::kFrontendMelNorm, "slaney"); },
       "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"stack factor", [](GgufBuilder& b) { b.set_u32(n::kFrontendStackFactor, 3); },
       "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
      {"delta window", [](GgufBuilder& b) { b.set_u32(n::kFrontendDeltaWinLength, 5); },
       "granite5_ctc: unsupported frontend delta_win_length 5 (only 3;"},
      {"input width without deltas", [](GgufBuilder& b) { b.set_bool(n::kFrontendDeltas, false); },
       "granite5_ctc: frontend produces 16 features (8 mel x 1 delta x 2 stack) but encoder.input_dim is 32"},
      {"even kernel", [](GgufBuilder& b) { b.set_u32(n::kEncConvKernelSize, 4); },
       "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
      {"empty blocks", [](GgufBuilder& b) { b.set_u32(n::kEncContextSize, 0); },
       "granite5_ctc: context_size must be positive, got 0"},
      {"self-conditioning past the last block", [](GgufBuilder& b) { b.set_u32(n::kEncSelfCondLayer, 4); },
       "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
      {"blocks longer than the distance table", [](GgufBuilder& b) { b.set_u32(n::kEncContextSize, 7); },
       "granite5_ctc: context_size 7 needs relative distances up to 6 but max_pos_emb is 5"},
      {"halving block past the last",
       [](GgufBuilder& b) {
         // Entry 1 is valid, so the refusal shows that the entries after the first are checked
         // too.
         b.set_i32_array(n::kEncSubsampleLayers, {1, 3});
       },
       "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"},
      {"halving blocks of the wrong type", [](GgufBuilder& b) { b.set_str(n::kEncSubsampleLayers, "1"); },
       "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
      {"missing key", [](GgufBuilder& b) { b.remove_key(n::kBlankId); },
       "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
      {"window of the wrong length", [](GgufBuilder& b) { b.add_tensor(n::kWindow, GGML_TYPE_F32, {300}); },
       "granite5_ctc: tensor \"frontend.window\" has 300 elements, expected 400"},
  };
  velto::engine_testing::expect_load_refusals(granite5_ctc_file(), cases);
}

// The list of halving blocks is optional, unlike blank_id, whose absence is refused above.
TEST(Granite5CtcLoad, AFileWithoutHalvingBlocksKeepsItsTimeResolution) {
  const velto::engine_testing::FamilyFixture<Granite5CtcSession, Granite5CtcModel> fx([](GgufBuilder& b) {
    fill_granite5_ctc_model(b, {});
    // Has to follow the fill, which writes the key even for an empty list; for that reason the
    // test uses the base fixture with its own function.
    b.remove_key(names::kEncSubsampleLayers);
  });
  ASSERT_NE(fx.m(), nullptr);
  EXPECT_TRUE(fx.m()->hparams.subsample_layers.empty());
}

}  // namespace
