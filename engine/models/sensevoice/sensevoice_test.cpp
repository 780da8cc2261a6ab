// Tests of the sensevoice family on small random-weight models, checked against an independent
// numpy forward pass, and of its decoding on hand-made log-probabilities.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/sensevoice/model.h"
#include "engine/models/sensevoice/names.h"
#include "engine/models/sensevoice/sensevoice_test_model.h"
#include "engine/testing/case_names.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::sensevoice;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::SenseVoiceSpec;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::testing_support::TempDir;

// The fixed default seed makes the audio the same in repeated runs; another seed gives a different
// clip of equal length.
std::vector<float> chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 1500, seed); }

velto::engine_testing::FillModel sensevoice_file(const SenseVoiceSpec& spec = {},
                                                 const std::filesystem::path& dump = {}) {
  // Captures by value because the default arguments are temporaries that are gone by the time the
  // builder is filled. The unqualified call is found through the namespace of its argument types.
  return [spec, dump](GgufBuilder& b) { fill_sensevoice_model(b, spec, dump); };
}

// A written and loaded test model in its own folder.
struct Fixture : velto::engine_testing::FamilyFixture<SenseVoiceSession, SenseVoiceModel> {
  // A non-empty dump path makes the model writer's data available to the numpy reference; the
  // tests that need no reference leave it empty.
  explicit Fixture(const SenseVoiceSpec& spec = {}, const std::filesystem::path& dump = {})
      : FamilyFixture(sensevoice_file(spec, dump)) {}
};

struct RunCase {
  const char* language;  // null: automatic
  int32_t itn;
  int32_t lid_row, textnorm_row;  // the prefix rows the run must pick
};

class EndToEnd : public ::testing::TestWithParam<RunCase> {};

// Runs the engine and the reference on the same weights and audio, then compares features,
// log-probabilities and tokens in that order, so the first failure shows the stage where they
// part.
TEST_P(EndToEnd, TranscribesAsTheNumpyReferenceThroughTheFlatInterface) {
  const RunCase rc = GetParam();
  TempDir ref;
  SenseVoiceSpec spec;
  // The reference folder has to exist before the fixture, which is handed its path while the model
  // is being written.
  Fixture fx(spec, ref.path());
  EXPECT_STREQ(transcribe_model_variant_string(fx.model()), "sensevoice-small");
  const std::vector<float> audio = chirp(16000);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = rc.language;
  rp.itn = rc.itn;
  rp.keep_special_tags = true;
  ASSERT_EQ(transcribe_run(fx.session(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);

  // The reference gets the very samples the engine ran on, and the prefix rows expected by the
  // case rather than those the engine chose. A wrong choice in the engine therefore shows up as
  // different log-probabilities.
  velto::engine_testing::write_f32_file(ref.path() / "audio.f32", audio);
  velto::engine_testing::ReferenceParams()
      .set("num_mels", spec.num_mels)
      .set("lfr_m", spec.lfr_m)
      .set("lfr_n", spec.lfr_n)
      .set("d_model", spec.d_model)
      .set("n_heads", spec.n_heads)
      .set("kernel", spec.kernel)
      .set("n_blocks", spec.n_blocks)
      .set("tp_blocks", spec.tp_blocks)
      .set("lid", rc.lid_row)
      .set("textnorm", rc.textnorm_row)
      .write(ref.path());
  // Stops the test on failure, since the files compared below are the script's output.
  ASSERT_TRUE(velto::engine_testing::run_reference(VELTO_SENSEVOICE_REFERENCE, ref.path()));

  const SenseVoiceSession* s = fx.s();
  // An absolute bound of 0.002 leaves room for the rounding differences between two floating-point
  // implementations.
  EXPECT_LT(max_abs_diff(read_f32_file(ref.path() / "features.f32"), s->features), 2e-3) << "features differ from numpy";
  EXPECT_LT(max_abs_diff(read_f32_file(ref.path() / "log_probs.f32"), s->log_probs), 2e-3)
      << "log-probabilities differ from numpy";
  const std::vector<int32_t> want = velto::engine_testing::read_ints(ref.path() / "tokens.txt");
  // Guards against an empty pass: two empty token lists would be equal and prove nothing.
  ASSERT_GE(want.size(), 3u) << "the reference kept too few tokens to tell anything";
  EXPECT_EQ(s->kept, want);
  const auto& tok = fx.m()->vocab;
  EXPECT_EQ(s->raw_text, tok.decode(want.data(), static_cast<int64_t>(want.size())));
  ASSERT_EQ(s->segments.size(), 1u);
  // One second of audio, 16000 samples, must give a segment end of 1000 ms.
  EXPECT_EQ(s->segments[0].t1_ms, 1000);
  EXPECT_EQ(s->timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
}

// Row 14 is expected for normalisation left at default or switched on, and row 15 for off. "EN"
// must land on row 0 like a null language, because codes are matched by exact case.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, EndToEnd,
    ::testing::Values(RunCase{nullptr, TRANSCRIBE_SWITCH_DEFAULT, 0, 14}, RunCase{"en", TRANSCRIBE_SWITCH_OFF, 4, 15},
                      RunCase{"EN", TRANSCRIBE_SWITCH_ON, 0, 14}, RunCase{"ko", TRANSCRIBE_SWITCH_ON, 12, 14}),
    [](const auto& info) {
      // A null language is replaced first, as a std::string cannot be built from a null pointer.
      // GoogleTest needs the resulting names to be unique within the suite.
      const RunCase& c = info.param;
      return velto::engine_testing::case_name(std::string(c.language != nullptr ? c.language : "auto") + " itn " +
                                              std::to_string(c.itn));
    });

// Log-probabilities whose best class per frame is given.
std::vector<float> frames_of(const std::vector<int32_t>& best, int32_t V) {
  // The values are not normalised, which greedy decoding does not need: only the largest in a row
  // counts. Best class 2 with V of 3 gives -5, -5, -0.1.
  std::vector<float> lp;
  for (int32_t k : best) {
    for (int32_t v = 0; v < V; ++v) lp.push_back(v == k ? -0.1f : -5.0f);
  }
  return lp;
}

// Skips the encoder and feeds decode() directly, so the expected tokens follow from the frames
// written in the table and not from random weights.
TEST(SenseVoiceDecode, TagsLanguagesAndTextFromHandMadeFrames) {
  Fixture fx;
  const int32_t V = static_cast<int32_t>(velto::engine_testing::sensevoice_test_pieces().size());
  // Ids: 1 <|zh|>, 2 <|en|>, 6 <|nospeech|>, 7 <|HAPPY|>, 10 "▁hello", 11 "▁world".
  struct Case {
    const char* what;
    // The language the caller asks for; the detected one further down is empty when none should be
    // reported.
    const char* language;
    bool keep_tags;
    std::vector<int32_t> best;
    const char* detected;
    const char* text;
    const char* raw;
  };
  // In the first case the doubled 2 and the first pair of 10s collapse, but the 10 after the blank
  // is kept as new, hence two hellos. The third case starts with the "en" tag too, yet must report
  // nothing, since the caller already set the language.
  const Case cases[] = {
      {"automatic run detects the tag", nullptr, false, {2, 2, 7, 0, 10, 10, 0, 10, 11}, "en", "hello hello world",
       "<|en|><|HAPPY|> hello hello world"},
      {"upper-case code runs automatically", "EN", false, {1, 10}, "zh", "hello", "<|zh|> hello"},
      {"a set language is not detected", "en", false, {2, 10}, "", "hello", "<|en|> hello"},
      {"no speech is not a language", nullptr, false, {6, 11}, "", "world", "<|nospeech|> world"},
      {"kept tags stay in the text", "auto", true, {2, 7, 10}, "en", "<|en|><|HAPPY|> hello",
       "<|en|><|HAPPY|> hello"},
  };
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  SenseVoiceSession* s = fx.s();
  for (const Case& c : cases) {
    // decode() only appends, so without the reset the second case would end with two segments, and
    // a language found earlier would still be there in the cases that expect none.
    s->reset_result();
    rp.language = c.language;
    rp.keep_special_tags = c.keep_tags;
    const std::vector<float> lp = frames_of(c.best, V);
    ASSERT_EQ(decode(s, fx.m(), &rp, lp.data(), static_cast<int32_t>(c.best.size()), V, 16000), TRANSCRIBE_OK);
    EXPECT_EQ(s->language, c.detected) << c.what;
    EXPECT_EQ(s->text, c.text) << c.what;
    EXPECT_EQ(s->raw_text, c.raw) << c.what;
    ASSERT_EQ(s->segments.size(), 1u) << c.what;
    EXPECT_EQ(s->segments[0].t1_ms, 1000) << c.what;
    // The count includes tags even where the text leaves them out.
    EXPECT_EQ(s->segments[0].n_tokens, static_cast<int32_t>(s->tokens.size())) << c.what;
  }
  s->reset_result();
  // Three blank frames leave no token, so the call succeeds but the session must look as it did
  // after the reset. The params are still those of the last case, which makes no difference here.
  const std::vector<float> blank = frames_of({0, 0, 0}, V);
  ASSERT_EQ(decode(s, fx.m(), &rp, blank.data(), 3, V, 16000), TRANSCRIBE_OK);
  EXPECT_FALSE(s->has_result);
  EXPECT_TRUE(s->segments.empty());
  EXPECT_TRUE(s->text.empty());
}

TEST(SenseVoiceDecode, LanguageCodesPickTheirPrefixRows) {
  Fixture fx;
  const SenseVoiceHParams& hp = fx.m()->hparams;
  // Null, empty, "auto", wrong case and an unlisted code share row 0. The other rows are the ones
  // the test model's metadata assigns, and they do not follow the order of the codes.
  const std::pair<const char*, int32_t> cases[] = {{nullptr, 0}, {"", 0},  {"auto", 0},      {"EN", 0}, {"de", 0},
                                                   {"zh", 3},    {"en", 4}, {"yue", 7},      {"ja", 11}, {"ko", 12},
                                                   {"nospeech", 13}};
  for (const auto& [language, row] : cases) {
    EXPECT_EQ(language_prefix_id(hp, language), row) << (language ? language : "(null)");
  }
}

TEST(SenseVoiceBatch, EqualsSingleRunsForEqualAndUnequalLengthsAndFallsBackOnAnEmptyUtterance) {
  Fixture fx;
  // a and d have equal length but different seeds, so results swapped between two utterances would
  // be noticed. The shorter c forces padding and masks, and the empty clip forces the fallback to
  // single runs.
  const std::vector<float> a = chirp(12000, 1), c = chirp(7000, 2), d = chirp(12000, 4), empty;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.keep_special_tags = true;
  const velto::engine_testing::BatchCase cases[] = {
      {"unequal", {&a, &c, &d}}, {"equal", {&a, &d}}, {"with empty", {&c, &empty, &a}}};
  // Each utterance's valid frames of the batch's log-probabilities equal its single run's.
  velto::engine_testing::expect_batch_equals_single(
      fx.session(), cases,
      {.run_batch = kSenseVoiceOps.run_batch,
       .params = &rp,
       .output = [](const transcribe_session* s) -> const std::vector<float>& {
         return static_cast<const SenseVoiceSession*>(s)->log_probs;
       }});
}

// With 300 samples the frontend yields no stacked frame, so run() must stop before it builds a
// graph.
TEST(SenseVoiceRun, RefusesAudioTooShortForOneFrame) {
  Fixture fx;
  const std::vector<float> audio(300, 0.1f);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  // Has to be in place before the run to catch the message it logs.
  LogCapture log;
  EXPECT_EQ(transcribe_run(fx.session(), audio.data(), 300, &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=300 \xE2\x86\x92 T_lfr=0)"))
      << log.dump();
}

TEST(SenseVoiceLoad, RefusesBrokenFilesWithTheirMessages) {
  namespace n = names;
  // A case changes one key of an otherwise valid file, so the refusal can be put down to that key.
  // The last one stores text under a key read as a number, which is reported like a missing key.
  // Some messages are given only up to the part that matters.
  const velto::engine_testing::LoadRefusal cases[] = {
      {"prefix id past the table", [](GgufBuilder& b) { b.set_u32(n::kSpecialWoItn, 16); },
       "sensevoice: stt.sensevoice.special.woitn=16 is outside the 16-row prefix embedding"},
      {"even kernel", [](GgufBuilder& b) { b.set_u32(n::kEncKernelSize, 4); },
       "sensevoice: encoder hparams invalid (n_blocks=2 tp_blocks=1 d_model=16 d_input=24 n_heads=2 d_ff=32 kernel=4"},
      {"one block", [](GgufBuilder& b) { b.set_u32(n::kEncNBlocks, 1); }, "sensevoice: encoder hparams invalid"},
      {"heads", [](GgufBuilder& b) { b.set_u32(n::kEncNHeads, 3); },
       "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
      {"zero hop", [](GgufBuilder& b) { b.set_u32(n::kFrontendHopLength, 0); },
       "sensevoice: frontend dimensions must be positive"},
      {"input width", [](GgufBuilder& b) { b.set_u32(n::kFrontendLfrM, 5); },
       "sensevoice: encoder d_input (24) must equal num_mels (8) \xC3\x97 lfr_m (5) = 40"},
      {"attention", [](GgufBuilder& b) { b.set_str(n::kEncAttentionType, "mha"); },
       "sensevoice: unsupported attention type \"mha\" (only \"sanm\" is implemented)"},
      {"window", [](GgufBuilder& b) { b.set_str(n::kFrontendWindow, "hann"); },
       "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
      {"missing key", [](GgufBuilder& b) { b.set_str(n::kSpecialLangEn, "4"); },
       "sensevoice: required KV \"stt.sensevoice.special.lang_en\" missing or wrong type"},
  };
  velto::engine_testing::expect_load_refusals(sensevoice_file(), cases);
}

}  // namespace
