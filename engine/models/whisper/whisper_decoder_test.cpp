// The host side of whisper decoding: timestamp rules, sampling and log-probabilities, the
// compression ratio, and the cutting of a window's tokens into timed segments.

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/whisper/batch.h"
#include "engine/models/whisper/decoder.h"
#include "engine/models/whisper/model.h"
#include "engine/models/whisper/prompt.h"
#include "engine/models/whisper/run.h"
#include "engine/models/whisper/whisper_ext.h"
#include "engine/models/whisper/whisper_test_model.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::whisper;
using velto::engine_testing::WhisperSpec;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Reads the rules' effect back from the logits: a suppressed id no longer has a finite logit, so
// the ids returned are those that may still be chosen. A NaN counts as suppressed too.
std::set<int32_t> allowed(const std::vector<float>& logits) {
  std::set<int32_t> out;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (std::isfinite(logits[i])) out.insert(static_cast<int32_t>(i));
  }
  return out;
}

// Each range leaves out its end, so {10, 14} stands for the ids 10 to 13.
std::set<int32_t> ids(std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
  std::set<int32_t> out;
  for (auto [from, to] : ranges) {
    for (int32_t i = from; i < to; ++i) out.insert(i);
  }
  return out;
}

// A vocabulary of 20: text 0..4, end of text 5, specials 6..8, <|notimestamps|> 9, timestamps
// 10..19 (0.00 s to 0.18 s).
TEST(WhisperTimestampRules, EachStepOnlyLetsThroughWhatMayFollow) {
  const TimestampRange ts{.first = 10, .n_vocab = 20};
  constexpr int32_t kEot = 5, kNoTs = 9;
  struct Case {
    const char* name;
    std::vector<int32_t> sampled;
    // The value decides whether text or time wins. After {12, 3} the timestamps 13 to 19 remain,
    // seven logits of 0 whose summed weight is ln 7, about 1.95. Text at 3.0 beats that and stays;
    // text at 0.0 loses and is suppressed, although no single timestamp is above it.
    float text_logit;  // every id below the timestamps; the timestamps are 0
    // Counted in ids from the first timestamp and inclusive: 3 lets 10 to 13 open the window, and
    // -1 sets no limit.
    int32_t max_initial;
    // Id 9 is in none of these sets, since <|notimestamps|> is suppressed whenever the rules are
    // on. After a lone closing timestamp the ids 5 to 8 stay beside the timestamps, as text ends
    // where the end of text begins.
    std::set<int32_t> want;
  } cases[] = {
      {"a window opens with a timestamp no later than the limit", {}, 3.0f, 3, ids({{10, 14}})},
      {"without a limit any timestamp may open", {}, 3.0f, -1, ids({{10, 20}})},
      {"an opening timestamp is followed by text", {12}, 3.0f, -1, ids({{0, 9}})},
      {"text after a timestamp: time never goes back", {12, 3}, 3.0f, -1, ids({{0, 9}, {13, 20}})},
      {"timestamps win when together they beat the best text", {12, 3}, 0.0f, -1, ids({{13, 20}})},
      {"a lone closing timestamp takes its partner or the end", {12, 3, 15}, 3.0f, -1, ids({{5, 9}, {15, 20}})},
      {"a closed pair is followed by text", {12, 3, 15, 15}, 3.0f, -1, ids({{0, 9}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits(20, 0.0f);
    for (int32_t i = 0; i < 10; ++i) logits[static_cast<size_t>(i)] = c.text_logit;
    transcribe::LogitScan scan{};
    ASSERT_TRUE(apply_timestamp_rules(logits.data(), c.sampled, true, kNoTs, ts, kEot, c.max_initial, &scan));
    EXPECT_EQ(allowed(logits), c.want);
    // The scan handed on for the greedy pick is the one of the logits as the rules left them.
    float from_scan = 0.0f, reference = 0.0f;
    EXPECT_EQ(transcribe::greedy_from_scan(scan, &from_scan), argmax_logprob(logits.data(), 20, &reference));
    EXPECT_NEAR(from_scan, reference, 1e-6);
  }
  std::vector<float> odd(20, 0.0f);
  odd[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(apply_timestamp_rules(odd.data(), {12, 3}, true, kNoTs, ts, kEot, -1))
      << "a NaN takes the scalar rules and hands no scan on";
  std::vector<float> logits(20, 1.0f);
  // The limit of 3 is still passed here, yet all 20 ids survive, so the limit and the ban on id 9
  // belong to the rules and go with them.
  apply_timestamp_rules(logits.data(), {}, false, kNoTs, ts, kEot, 3);
  EXPECT_EQ(allowed(logits), ids({{0, 20}})) << "rules off";
}

TEST(WhisperSampling, LogProbabilitiesAreTheSoftmaxsOverFiniteLogits) {
  // Ids 1 and 2 tie for the maximum and id 3 is suppressed. The sum is e + 2e^3, about 42.89 with
  // a logarithm of about 3.759, so the maximum has a log-probability of about -0.759 and id 0 one
  // of about -2.759.
  const std::vector<float> l = {1.0f, 3.0f, 3.0f, -kInf};
  float lp = 0.0f;
  EXPECT_EQ(argmax_logprob(l.data(), 4, &lp), 1) << "the first maximum";
  EXPECT_NEAR(lp, 3.0 - std::log(std::exp(1.0) + 2 * std::exp(3.0)), 1e-6);
  // A temperature of 0 does not wipe out the logits: the result is the plain softmax, as a factor
  // of 1 would give.
  EXPECT_NEAR(token_logprob(l.data(), 4, 0, 0.0f), 1.0 - std::log(std::exp(1.0) + 2 * std::exp(3.0)), 1e-6);
  // The temperature multiplies the logits.
  EXPECT_NEAR(token_logprob(l.data(), 4, 0, 0.5f), 0.5 - std::log(std::exp(0.5) + 2 * std::exp(1.5)), 1e-6);
  EXPECT_EQ(token_logprob(l.data(), 4, 3, 1.0f), -kInf);
  // With every id suppressed there is nothing to normalise; the pick falls to id 0 and its
  // log-probability is minus infinity, not NaN.
  const std::vector<float> none = {-kInf, -kInf};
  EXPECT_EQ(argmax_logprob(none.data(), 2, &lp), 0);
  EXPECT_EQ(lp, -kInf);
}

TEST(WhisperSampling, DrawsFollowTheTemperedSoftmaxAndRepeatWithTheSeed) {
  // The weights are 1, 3, 0 and about 0.37, together about 4.37, so ids 0 and 1 are expected in
  // about 23% and 69% of the draws.
  const std::vector<float> l = {0.0f, std::log(3.0f), -kInf, -1.0f};
  std::vector<float> scratch;
  std::mt19937 greedy(1);
  // A temperature of 0 means the largest logit, whatever the generator holds.
  EXPECT_EQ(sample_token(l.data(), 4, greedy, scratch, 0.0f), 1);

  std::mt19937 rng(7);
  std::vector<int32_t> draws;
  int counts[4] = {};
  // With a fixed seed the counts are the same on each run. Over 4000 draws the standard deviation
  // of a share is below 0.008, so the tolerance of 0.03 leaves room for a correct sampler and
  // still catches a wrong distribution.
  for (int i = 0; i < 4000; ++i) {
    draws.push_back(sample_token(l.data(), 4, rng, scratch, 1.0f));
    ++counts[draws.back()];
  }
  const double total = 1 + 3 + std::exp(-1.0);
  EXPECT_NEAR(counts[0] / 4000.0, 1 / total, 0.03);
  EXPECT_NEAR(counts[1] / 4000.0, 3 / total, 0.03);
  EXPECT_EQ(counts[2], 0) << "a suppressed id is never drawn";
  // A generator with the same seed must replay the first draws, though scratch still holds what
  // the 4000 draws left in it: a draw may depend on the logits and the generator alone.
  std::mt19937 again(7);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sample_token(l.data(), 4, again, scratch, 1.0f), draws[i]);
}

// Raw over deflated bytes of the ids written least significant byte first in `width` bytes.
double expected_ratio(const std::vector<int32_t>& tokens, int width) {
  // With a width of 2, id 440 (0x01B8) becomes the bytes B8 01.
  std::vector<unsigned char> raw;
  for (int32_t id : tokens) {
    for (int k = 0; k < width; ++k) raw.push_back(static_cast<unsigned char>(id >> (8 * k)));
  }
  // compressBound gives the worst case, so the output always fits; compress then replaces n with
  // the size really used, which the ratio divides by.
  uLongf n = compressBound(raw.size());
  std::vector<unsigned char> out(n);
  EXPECT_EQ(compress(out.data(), &n, raw.data(), raw.size()), Z_OK);
  return static_cast<double>(raw.size()) / n;
}

TEST(WhisperCompressionRatio, RepetitiveOutputScoresHigh) {
  std::vector<int32_t> varied(120);
  std::mt19937 rng(3);
  for (int32_t& id : varied) id = static_cast<int32_t>(rng() % 50000);
  // 40 rounds of three ids make 120, as many as in varied, so the two ratios differ by the content
  // and not by the length.
  std::vector<int32_t> looping;
  for (int i = 0; i < 40; ++i) looping.insert(looping.end(), {440, 12, 7});
  struct Case {
    int32_t n_vocab;
    // The fewest bytes that hold the largest id, n_vocab - 1. The cases sit on both sides of the
    // step: 65536 ids end at 65535 and fit two bytes, while 65537 need a third.
    int width;
  } cases[] = {{51865, 2}, {65536, 2}, {256, 1}, {65537, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_vocab);
    std::vector<int32_t> fitting = looping;
    // Brings the ids into the case's vocabulary, as an id past it would not fit the width: with
    // 256 ids 440 becomes 184, while 12 and 7 stay.
    for (int32_t& id : fitting) id %= c.n_vocab;
    EXPECT_NEAR(compression_ratio(fitting, c.n_vocab), expected_ratio(fitting, c.width), 1e-6);
  }
  EXPECT_GT(compression_ratio(looping, 51865), 2.4f);
  EXPECT_LT(compression_ratio(varied, 51865), 2.4f);
  // No tokens give 0, a ratio that no upper threshold above it rejects, instead of a division of
  // nothing by nothing.
  EXPECT_EQ(compression_ratio({}, 51865), 0.0f);
}

// Segments are cut with the tiny model's own tokenizer and timestamp ids.
class WhisperSegmentsTest : public ::testing::Test {
 protected:
  // Writes a tiny model to a file and loads it through the public interface, so the tests use the
  // tokenizer the loader built. The special ids are worked out from the spec and not read from the
  // model, so both places must use the same default WhisperSpec.
  void SetUp() override {
    velto::engine_testing::GgufBuilder b;
    velto::engine_testing::fill_whisper_model(b, WhisperSpec{});
    const std::filesystem::path path = dir_.path() / "model.gguf";
    ASSERT_TRUE(b.write(path));
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK) << log_.dump();
    model_.reset(model);
    const auto special = velto::engine_testing::whisper_special_ids(WhisperSpec{});
    ts_ = {.first = special.first_timestamp, .n_vocab = special.vocab_size};
  }
  const transcribe::Tokenizer& tok() const { return static_cast<const WhisperModel*>(model_.get())->vocab; }
  // One byte piece per character; a space is the byte-level "Ġ".
  std::vector<int32_t> text(const std::string& s) const {
    std::vector<int32_t> out;
    // Looks each character up by itself and does not run the encoder, so " hello" is always six
    // ids and the expected groups can be written by hand. It works for ASCII only, since a longer
    // UTF-8 character would be split into its bytes.
    for (char c : s) out.push_back(tok().piece_to_id(c == ' ' ? std::string("\xC4\xA0") : std::string(1, c)));
    for (int32_t id : out) EXPECT_GE(id, 0);
    return out;
  }
  // Timestamps are 0.02 s apart, so 1 s is the first timestamp plus 50 and 1.24 s the first plus
  // 62. Rounding matters, because the quotient of two decimal fractions may land just below the
  // whole number and a cast alone would drop to the id before.
  int32_t at(double seconds) const { return ts_.first + static_cast<int32_t>(std::lround(seconds / 0.02)); }
  std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) const {
    std::vector<int32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // Members are destroyed in reverse order, so the model goes before the log capture and before
  // the directory that holds its file.
  velto::testing_support::TempDir dir_;
  velto::engine_testing::LogCapture log_;
  transcribe_model_ptr model_;
  TimestampRange ts_;
};

TEST_F(WhisperSegmentsTest, TokensAreCutAtTimestampPairs) {
  const std::vector<int32_t> hello = text(" hello"), world = text(" world");
  struct Seg {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Seg&) const = default;
  };
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;
    // The window's place in the audio, added to each timestamp: one of 1 s in a window starting at
    // 30000 gives 31000.
    int64_t start_ms;
    // Turns off the segments only. The groups and the advance must come out the same, because the
    // next window's start and prompt are built from them.
    bool want;
    std::vector<Seg> segments;
    size_t groups;
    // In frames of 10 ms, unlike the segment times: a closing pair at 2.5 s moves on by 250 and a
    // whole window by 3000.
    int32_t advance;
  } cases[] = {
      {"ending in a single timestamp: the whole window is done",
       cat({{at(0)}, hello, {at(1), at(1)}, world, {at(2)}}),
       30000,
       true,
       {{"hello", 30000, 31000}, {"world", 31000, 32000}},
       2,
       3000},
      {"ending in a pair: the next window starts at the last segment's end",
       cat({{at(0)}, hello, {at(1), at(1)}, world, {at(2.5), at(2.5)}}),
       0,
       true,
       {{"hello", 0, 1000}, {"world", 1000, 2500}},
       2,
       250},
      {"ending in a pair of two times past 30 s: the next window starts at the first, the speech after it kept",
       cat({{at(0)}, hello, {at(1), at(1.2)}, world, {at(2.5), at(2.9)}}),
       30000,
       true,
       {{"hello", 30000, 31000}, {"world", 31200, 32500}},
       2,
       250},
      {"no pair: one segment up to the last timestamp",
       cat({{at(0)}, hello, {at(1.5)}}),
       0,
       true,
       {{"hello", 0, 1500}},
       1,
       3000},
      {"no timestamp: one segment over the window", hello, 30000, true, {{"hello", 30000, 60000}}, 1, 3000},
      {"segments not wanted: groups only",
       cat({{at(0)}, hello, {at(1), at(1)}, world, {at(2)}}),
       0,
       false,
       {},
       2,
       3000},
      {"a pair without text gives no segment", {at(0.5), at(0.5)}, 0, true, {}, 1, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window length of 3000 frames is passed in and does not come from the tiny model; it is
    // also the end of a segment without timestamps, 30000 + 30000 = 60000 ms.
    const WindowSplit split = split_segments(c.tokens, tok(), c.start_ms, 3000, c.want, ts_);
    std::vector<Seg> got;
    for (const transcribe::SegmentResult& s : split.segments) got.push_back({s.text, s.t0_ms, s.t1_ms});
    EXPECT_EQ(got, c.segments);
    EXPECT_EQ(split.groups.size(), c.groups);
    EXPECT_EQ(split.advance, c.advance);
  }
  // The closing pair stays with its segment, so the next prompt sees where it ended.
  const WindowSplit pair_end = split_segments(cat({{at(0)}, hello, {at(1), at(1)}}), tok(), 0, 3000, true, ts_);
  ASSERT_EQ(pair_end.groups.size(), 1u);
  EXPECT_EQ(pair_end.groups[0], cat({{at(0)}, hello, {at(1), at(1)}}));
}

// The groups of one window are the next window's history: a segment closed by a single
// timestamp keeps it in the prompt, one closed by a pair gives up the pair's second.
TEST_F(WhisperSegmentsTest, TheNextPromptKeepsASingleClosingTimestamp) {
  const std::vector<int32_t> hello = text(" hello"), world = text(" world");
  struct Case {
    const char* name;
    std::vector<int32_t> window;
    std::vector<int32_t> history;  // what the next prompt holds between <|startofprev|> and sot
  } cases[] = {
      {"the last segment ends in a single timestamp", cat({{at(0)}, hello, {at(1), at(1)}, world, {at(2)}}),
       cat({{at(0)}, hello, {at(1), at(1)}, world, {at(2)}})},
      {"the last segment ends in a pair", cat({{at(0)}, hello, {at(1), at(1)}, world, {at(2), at(2)}}),
       cat({{at(0)}, hello, {at(1), at(1)}, world, {at(2)}})},
      {"one segment closed by a single timestamp", cat({{at(0)}, hello, {at(1.5)}}), cat({{at(0)}, hello, {at(1.5)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowSplit split = split_segments(c.window, tok(), 0, 3000, true, ts_);
    constexpr int32_t kPrev = 1, kSot = 2;
    // Language and task are left unset, so the prompt ends at sot. The budget of 64 is larger than
    // any history here, so a missing token can only come from the rule for closing pairs and not
    // from trimming.
    const WindowPromptInput in{.conditioned = true,
                               .first_window = false,
                               .history = &split.groups,
                               .budget = 64,
                               .startofprev = kPrev,
                               .sot = kSot,
                               .first_timestamp = ts_.first};
    std::vector<int32_t> prompt;
    int32_t sot_index = -1;
    ASSERT_EQ(build_window_prompt(in, 448, &prompt, &sot_index), TRANSCRIBE_OK);
    std::vector<int32_t> want = {kPrev};
    want.insert(want.end(), c.history.begin(), c.history.end());
    want.push_back(kSot);
    EXPECT_EQ(prompt, want);
  }
}

TEST_F(WhisperSegmentsTest, RawTextMarksEveryTimestamp) {
  const std::vector<int32_t> tokens = cat({{at(0)}, text(" hello"), {at(1.24)}, text(" world")});
  // The raw text keeps the space each word's tokens begin with, while segment_text leaves out the
  // timestamps and the leading space. The times count from the start of the window.
  EXPECT_EQ(raw_text(tokens, tok(), ts_), "<|0.00|> hello<|1.24|> world");
  EXPECT_EQ(segment_text(tokens, 0, tokens.size(), tok(), ts_), "hello world");
}

TEST_F(WhisperSegmentsTest, PrefixesAreTrimmedAndEncodedAfterOneSpace) {
  const auto& m = static_cast<const WhisperModel&>(*model_);
  std::vector<int32_t> got;
  ASSERT_EQ(encode_prefix(m, "  the\n", &got), TRANSCRIBE_OK);
  // The tiny vocabulary has " the" as one piece, so the single id shows both that the blanks
  // around the word were cut and that one space was put before it.
  EXPECT_EQ(got, std::vector<int32_t>{tok().piece_to_id("\xC4\xA0the")});
  // got still holds the id of the call before, so an empty result also shows that the output is
  // replaced and not added to.
  ASSERT_EQ(encode_prefix(m, " \t\r\n", &got), TRANSCRIBE_OK);
  EXPECT_TRUE(got.empty());
}

// Through the flat interface: the core's checks, then the family's. A run that passes them
// is decoded.
TEST_F(WhisperSegmentsTest, RunsAreCheckedBeforeTheAudio) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(model_.get(), &sp, &raw), TRANSCRIBE_OK);
  transcribe_session_ptr session(raw);
  const int32_t V = ts_.n_vocab;
  // The cases store only pointers to these arrays in the parameters, so the arrays have to live
  // until the last run below has returned.
  const int32_t in_range[] = {440, 12};
  const int32_t past[] = {440, V};
  const char* vocabulary[] = {"Velto"};
  struct Case {
    const char* name;
    // Changes freshly initialised parameters and a fresh extension, so a case states only what it
    // does differently.
    std::function<void(transcribe_run_params&, transcribe_whisper_run_ext&)> set;
    // When false, the extension is prepared but not attached, and the run sees no record at all.
    bool with_ext;
    transcribe_status want;
    std::string message;
  } cases[] = {
      {"defaults", [](auto&, auto&) {}, false, TRANSCRIBE_OK, ""},
      {"an initial prompt", [](auto&, auto& e) { e.initial_prompt = "Velto"; }, true, TRANSCRIBE_OK, ""},
      {"a prefix with automatic timestamps", [](auto& p, auto&) { p.prefix = " the end "; }, false, TRANSCRIBE_OK,
       ""},
      {"another family's record", [](auto&, auto& e) { e.type = TRANSCRIBE_FOURCC('X', 'X', 'X', 'X'); }, true,
       TRANSCRIBE_ERR_INVALID_ARGUMENT, ""},
      {"a short record", [](auto&, auto& e) { e.struct_size = 40; }, true, TRANSCRIBE_ERR_BAD_STRUCT, ""},
      {"a prefix with segment timestamps",
       [](auto& p, auto&) {
         p.prefix = "So";
         p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
       },
       false, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"},
      {"a prefix of half the decoder context",
       [](auto& p, auto&) { p.prefix = "hello hello hello hello hello hello hello"; }, false,
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: transcript prefix is 35 tokens; the limit is 31"},
      {"a prompt and the record's initial prompt",
       [](auto& p, auto& e) {
         p.prompt = "context";
         e.initial_prompt = "Velto";
       },
       true, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
       "initial_prompt/prompt_tokens"},
      {"vocabulary and the record's prompt tokens",
       [&](auto& p, auto& e) {
         p.vocabulary = vocabulary;
         p.n_vocabulary = 1;
         e.prompt_tokens = in_range;
         e.n_prompt_tokens = 2;
       },
       true, TRANSCRIBE_ERR_INVALID_ARGUMENT, "cannot be combined"},
      {"a prompt token past the vocabulary",
       [&](auto&, auto& e) {
         // The first token, 440, is within the vocabulary and V is the first id past it, so the
         // message has to name index 1 and not 0.
         e.prompt_tokens = past;
         e.n_prompt_tokens = 2;
       },
       true, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "whisper run: prompt_tokens[1] = " + std::to_string(V) + " is outside the vocabulary (vocab_size " +
           std::to_string(V) + ")"},
      {"prompt tokens without their array", [](auto&, auto& e) { e.n_prompt_tokens = 2; }, true,
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prompt_tokens is null but n_prompt_tokens is 2"},
  };
  const std::vector<float> audio(16000, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a message logged by an earlier case could satisfy a later one.
    log_.clear();
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    c.set(p, ext);
    if (c.with_ext) p.ext = &ext;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), c.want);
    if (!c.message.empty()) {
      EXPECT_TRUE(log_.contains(c.message)) << log_.dump();
    }
  }
}

// A session for whole runs: one thread, since graphs this small finish before a second
// thread would start on them.
transcribe_session_ptr run_session(const transcribe_model_ptr& model) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  transcribe_session* raw = nullptr;
  // EXPECT and not ASSERT, because gtest's fatal checks return without a value and this function
  // has to return one.
  EXPECT_EQ(transcribe_session_init(model.get(), &sp, &raw), TRANSCRIBE_OK);
  return transcribe_session_ptr(raw);
}

// 3 s of a rising tone: a 2 s window and a shorter one.
std::vector<float> three_seconds() {
  std::vector<float> a(48000);
  // The phase grows with the square of i, so the step per sample rises from 0.05 to about 0.146
  // radians, roughly 127 Hz to 372 Hz at 16 kHz. The windows therefore hold different audio.
  for (size_t i = 0; i < a.size(); ++i) a[i] = 0.3f * std::sin(0.05f * i + 1e-6f * i * i);
  return a;
}

// The thresholds decide per window whether an attempt is kept, retried at the next temperature
// or taken as silence; the chunk traces and the transcript show which.
TEST_F(WhisperSegmentsTest, WindowsFallBackOrFallSilentAsTheThresholdsSay) {
  transcribe_session_ptr session = run_session(model_);
  const auto* s = static_cast<const WhisperSession*>(session.get());
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    // Infinite or unreachable thresholds fix the outcome whatever the random weights produce.
    // Minus infinity accepts any log-probability and plus infinity none; a no-speech threshold of
    // 2 lies above every probability and -1 below every one. Silence needs both an unlikely text
    // and a no-speech probability over its threshold.
    float logprob_thold, no_speech_thold, temperature_inc;
    // Counts the retries: with an increment of 0.2 the temperatures are 0, 0.2, 0.4, 0.6, 0.8 and
    // 1.0, so a window that is never good enough ends at index 5. Silence is settled at index 0,
    // without a retry.
    int32_t want_index;
    float want_temperature;
    bool want_silent;
  } cases[] = {
      {"every attempt is good enough", -kInf, 0.6f, 0.2f, 0, 0.0f, false},
      {"none is: the last temperature's attempt stays", kInf, 2.0f, 0.2f, 5, 1.0f, false},
      {"no fallback without an increment", kInf, 2.0f, 0.0f, 0, 0.0f, false},
      {"unlikely text that may be silence is silence", kInf, -1.0f, 0.2f, 0, 0.0f, true},
  };
  const std::vector<float> audio = three_seconds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 3;
    ext.logprob_thold = c.logprob_thold;
    ext.no_speech_thold = c.no_speech_thold;
    ext.temperature_inc = c.temperature_inc;
    // Out of reach, so a repetitive text from the random weights cannot cause a retry and blur
    // what the other two thresholds do.
    ext.compression_ratio_thold = 1e9f;
    p.ext = &ext;
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK)
        << log_.dump();
    ASSERT_FALSE(s->chunk_traces.empty());
    EXPECT_EQ(s->chunk_traces[0].t0_ms, 0);
    for (const transcribe_whisper_chunk_trace& t : s->chunk_traces) {
      EXPECT_EQ(t.fallback_index, c.want_index);
      // Compared with a tolerance, because repeated steps of 0.2 need not reach exactly 1.0 in
      // float.
      EXPECT_FLOAT_EQ(t.temperature, c.want_temperature);
      EXPECT_EQ(t.no_speech, c.want_silent);
      EXPECT_GT(t.no_speech_prob, 0.0f);
    }
    const std::string text = transcribe_full_text(session.get());
    if (c.want_silent) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(transcribe_n_segments(session.get()), 0);
      ASSERT_EQ(s->chunk_traces.size(), 2u) << "a silent window moves on by the whole window";
      EXPECT_EQ(s->chunk_traces[1].t0_ms, 2000);
      EXPECT_EQ(s->chunk_traces[1].t1_ms, 3000);
    } else {
      EXPECT_NE(text, "");
    }
  }
}

// Sampling draws from the run's own generator: a seed repeats a run, seed 0 draws a new one.
TEST_F(WhisperSegmentsTest, SeedsRepeatSampledRuns) {
  transcribe_session_ptr session = run_session(model_);
  const std::vector<float> audio(16000, 0.01f);
  // With a temperature of 1 and no increment each window has one attempt, and that one is sampled.
  // A greedy first attempt would hide the seed, as it gives the same text for any of them.
  auto sampled = [&](uint32_t seed) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = seed;
    ext.temperature = 1.0f;
    ext.temperature_inc = 0.0f;
    p.ext = &ext;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK)
        << log_.dump();
    // Copied into a string, because the text belongs to the session and the next call runs on the
    // same session.
    return std::string(transcribe_raw_text(session.get()));
  };
  const std::string seven = sampled(7);
  EXPECT_EQ(sampled(7), seven);
  EXPECT_NE(sampled(8), seven);
  EXPECT_NE(sampled(0), sampled(0));
}

// An abort stops the run within its window, keeps what was decoded before it and says so.
TEST_F(WhisperSegmentsTest, AbortedRunsKeepTheirEarlierWindows) {
  transcribe_session_ptr session = run_session(model_);
  auto* s = static_cast<WhisperSession*>(session.get());
  struct Polls {
    int left;
  } polls{0};
  // Counts down once per poll and asks for a stop when the count falls below zero. With left = 2
  // the first two polls pass and the third aborts.
  s->abort_callback = [](void* u) { return --static_cast<Polls*>(u)->left < 0; };
  s->abort_user_data = &polls;
  const std::vector<float> audio = three_seconds();
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = "en";
  p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;  // each window moves on by its whole length
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  // No retries, no rejected attempt and, with the language given, no detection: both runs take the
  // same steps, so the number of polls in the first tells where the second will stop.
  ext.temperature_inc = 0.0f;
  ext.logprob_thold = -std::numeric_limits<float>::infinity();
  p.ext = &ext;
  // Far more than a run this small polls, so the first run finishes and what is missing afterwards
  // is the number of polls it made.
  polls.left = 1000000;
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK);
  const int used = 1000000 - polls.left;
  const std::string whole = transcribe_raw_text(session.get());
  ASSERT_EQ(s->chunk_traces.size(), 2u);
  // Stopped in the second window: the first window's tokens are the result.
  polls.left = used - 3;
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &p),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s->aborted);
  EXPECT_EQ(s->chunk_traces.size(), 1u);
  const std::string partial = transcribe_raw_text(session.get());
  EXPECT_FALSE(partial.empty());
  // Shorter than the whole text and, by the next check, its exact beginning: nothing of the window
  // that was cut off may get into the result.
  EXPECT_LT(partial.size(), whole.size());
  EXPECT_EQ(whole.compare(0, partial.size(), partial), 0) << partial << " | " << whole;
}

// A batch gives each utterance the result its own run gives; an empty one is refused alone.
TEST_F(WhisperSegmentsTest, BatchesGiveEachUtteranceItsOwnRunsResult) {
  transcribe_session_ptr session = run_session(model_);
  auto* s = static_cast<WhisperSession*>(session.get());
  std::vector<float> short_audio(16000);
  for (size_t i = 0; i < short_audio.size(); ++i) short_audio[i] = 0.2f * std::sin(0.11f * i);
  const std::vector<float> long_audio = three_seconds();
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.seed = 5;  // each utterance's run samples from its own generator with this seed
  // Sampling is what makes the comparison strict: if the batch shared one generator, the draws of
  // the last utterance would depend on those made for the first.
  ext.temperature = 0.5f;
  ext.temperature_inc = 0.0f;
  p.ext = &ext;

  struct Single {
    std::string text, raw;
    int32_t segments;
  };
  auto single = [&](const std::vector<float>& audio) {
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK)
        << log_.dump();
    return Single{transcribe_full_text(session.get()), transcribe_raw_text(session.get()),
                  transcribe_n_segments(session.get())};
  };
  // Both reference results are taken and copied before the batch, which uses the same session.
  const Single want[] = {single(short_audio), single(long_audio)};

  const float* audio[] = {short_audio.data(), nullptr, long_audio.data()};
  const int32_t lengths[] = {static_cast<int32_t>(short_audio.size()), 0, static_cast<int32_t>(long_audio.size())};
  // The batch function is called directly here, not through the public interface, so the test
  // empties the list itself.
  s->utterances.clear();
  ASSERT_EQ(whisper_run_batch(session.get(), audio, lengths, 3, &p), TRANSCRIBE_OK) << log_.dump();
  ASSERT_EQ(s->utterances.size(), 3u);
  for (int u : {0, 2}) {
    SCOPED_TRACE(u);
    // The batch has the refused utterance in the middle and want does not, so utterance 0 maps to
    // entry 0 and utterance 2 to entry 1.
    const Single& w = want[u / 2];
    EXPECT_EQ(s->utterances[u].status, TRANSCRIBE_OK);
    EXPECT_EQ(s->utterances[u].text, w.text);
    EXPECT_EQ(s->utterances[u].raw_text, w.raw);
    EXPECT_EQ(static_cast<int32_t>(s->utterances[u].segments.size()), w.segments);
  }
  EXPECT_EQ(s->utterances[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(s->utterances[1].text.empty());

  s->utterances.clear();
  // A batch of no utterances, and below one with another family's record, is refused as a whole.
  // The list stays empty, unlike the single bad utterance above, which gets an entry with its own
  // status.
  EXPECT_EQ(whisper_run_batch(session.get(), audio, lengths, 0, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  transcribe_whisper_run_ext other = ext;
  other.type = TRANSCRIBE_FOURCC('X', 'X', 'X', 'X');
  p.ext = &other;
  EXPECT_EQ(whisper_run_batch(session.get(), audio, lengths, 3, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(s->utterances.empty());
}

// TRANSCRIBE_PERF_DEBUG asks for the run's counters at debug level; "cpu" adds the host work.
TEST_F(WhisperSegmentsTest, PerfDebugReportsWhereTheRunWent) {
  transcribe_session_ptr session = run_session(model_);
  const std::vector<float> audio = three_seconds();
  struct Case {
    const char* value;  // null: unset
    bool counters, cpu;
  } cases[] = {{nullptr, false, false}, {"0", false, false}, {"1", true, false}, {"cpu", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    const velto::engine_testing::ScopedEnv perf_debug("TRANSCRIBE_PERF_DEBUG", c.value);
    log_.clear();
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;  // two windows of 2 s and 1 s
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    p.ext = &ext;
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK);
    // One attempt for each of the two windows gives one encoder pass, one cross pass and one
    // prompt each. The text stops before the number of steps, which depends on what is decoded.
    const std::string counts = "[whisper-perf] chunks=2  encs=2  crosses=2  prompts=2  steps=";
    // Compared with the flag and not just expected to be true, so the cases without counters also
    // check that nothing is reported.
    EXPECT_EQ(log_.contains(counts, TRANSCRIBE_LOG_DEBUG), c.counters) << log_.dump();
    EXPECT_EQ(log_.contains("[whisper-perf] step avg us  build=", TRANSCRIBE_LOG_DEBUG), c.counters);
    EXPECT_EQ(log_.contains("[whisper-perf] prompt cpu  suppress=", TRANSCRIBE_LOG_DEBUG), c.cpu);
    EXPECT_EQ(log_.contains("[whisper-perf] step avg us  suppress=", TRANSCRIBE_LOG_DEBUG), c.cpu);
    if (c.counters) {
      const std::string dump = log_.dump();
      const size_t at = dump.find(counts);
      ASSERT_NE(at, std::string::npos);
      // atoi reads from right after "steps=" and stops at the first character that is not a digit.
      EXPECT_GT(std::atoi(dump.c_str() + at + counts.size()), 10) << "the steps of both windows";
    }
  }
}

// With developer dumps on, the first window's first attempt leaves its decoder stages and the
// logits of its 20th step.
TEST_F(WhisperSegmentsTest, DumpsShowTheFirstWindowsDecoder) {
  transcribe_session_ptr session = run_session(model_);
  velto::testing_support::TempDir dumps;
  transcribe::internal::dump_configure(dumps.path().c_str());
  const std::vector<float> audio = three_seconds();
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_inc = 0.0f;
  p.ext = &ext;
  const transcribe_status st = transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &p);
  // Dumps are a global setting. They are switched off before the status is asserted, since a
  // failed assertion leaves the test at once and later tests would go on dumping into this
  // directory.
  transcribe::internal::dump_configure(nullptr);
  ASSERT_EQ(st, TRANSCRIBE_OK) << log_.dump();
  std::set<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(dumps.path())) {
    // stem() removes only the last extension, so dec.logits_raw.gen20.f32 keeps its ".gen20".
    if (e.path().extension() == ".f32") written.insert(e.path().stem().string());
  }
  for (const char* name : {"enc.final", "dec.token_emb", "dec.pos_emb", "dec.embed_sum", "dec.block.0.out",
                           "dec.out_before_head", "dec.logits_raw", "dec.logits", "dec.logits_raw.gen20"}) {
    EXPECT_EQ(written.count(name), 1u) << name;
  }
  // The prompt's logits: one row of the vocabulary per prompt token (sot, language, task,
  // no timestamps).
  const auto bytes = std::filesystem::file_size(dumps.path() / "dec.logits_raw.f32");
  EXPECT_EQ(bytes, 4u * sizeof(float) * static_cast<size_t>(ts_.n_vocab));
}

TEST(WhisperPrompt, WindowsAreConditionedOnTheContextOrTheirHistory) {
  // Made-up ids that are easy to tell apart in a failure; those from b on count as timestamps.
  constexpr int32_t P = 100, S = 200, L = 201, K = 202, NT = 203, b = 300;
  const std::vector<int32_t> context = {5, 6}, prefix = {40, 41}, empty;
  // A group closed by a pair, one closed by a single timestamp, one without timestamps.
  const std::vector<std::vector<int32_t>> history = {{b, 7, 8, b + 50, b + 50}, {b + 50, 10, b + 70}, {9}};
  struct Case {
    const char* name;
    WindowPromptInput in;
    std::vector<int32_t> want;
    int32_t sot_index;
  } cases[] = {
      {"first window without context", {.context = &empty}, {S, L, K}, 0},
      {"first window with context", {.context = &context}, {P, 5, 6, S, L, K}, 3},
      {"later window: the context was for the first", {.first_window = false, .context = &context}, {S, L, K}, 0},
      {"later window, context for every window",
       {.first_window = false, .all_segments = true, .context = &context}, {P, 5, 6, S, L, K}, 3},
      {"conditioned: a pair-closed group drops its last timestamp, a single one stays",
       {.conditioned = true, .first_window = false, .context = &context, .history = &history, .budget = 10},
       {P, b, 7, 8, b + 50, b + 50, 10, b + 70, 9, S, L, K}, 9},
      {"conditioned within the budget",
       {.conditioned = true, .first_window = false, .context = &context, .history = &history, .budget = 2},
       {P, b + 70, 9, S, L, K}, 3},
      {"conditioned, context for every window",
       {.conditioned = true, .first_window = false, .all_segments = true, .context = &context, .history = &history,
        .budget = 1},
       {P, 5, 6, 9, S, L, K}, 4},
      {"no timestamps and a prefix on the first window",
       {.context = &empty, .timestamps = false, .prefix = &prefix}, {S, L, K, NT, 40, 41}, 0},
      {"the prefix only on the first window",
       {.first_window = false, .context = &empty, .timestamps = false, .prefix = &prefix}, {S, L, K, NT}, 0},
      {"without <|startofprev|> no context", {.context = &context, .startofprev = -2}, {S, L, K}, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unset id is filled with P, and -2 marks the case that wants none, which is then turned
    // into the real "unset", -1. The order matters: swapped, the -2 would become -1 and then P.
    if (c.in.startofprev == -1) c.in.startofprev = P;
    if (c.in.startofprev == -2) c.in.startofprev = -1;
    c.in.sot = S;
    c.in.language = L;
    c.in.task = K;
    c.in.no_timestamps = NT;
    c.in.first_timestamp = b;
    std::vector<int32_t> got;
    int32_t sot_index = -1;
    ASSERT_EQ(build_window_prompt(c.in, 64, &got, &sot_index), TRANSCRIBE_OK);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(sot_index, c.sot_index);
  }
  velto::engine_testing::LogCapture log;
  std::vector<int32_t> got;
  int32_t sot_index = 0;
  // The prompt is P, 5, 6, S, L, K, exactly the 6 positions of the context. It is refused all the
  // same, as no position would be left for a decoded token.
  const WindowPromptInput full{.context = &context, .startofprev = P, .sot = S, .language = L, .task = K};
  EXPECT_EQ(build_window_prompt(full, 6, &got, &sot_index), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("whisper run: prefix length 6 exceeds decoder context 6")) << log.dump();
}

TEST_F(WhisperSegmentsTest, GlossaryAndInitialPromptBecomeTheContext) {
  const auto& m = static_cast<const WhisperModel&>(*model_);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  const char* vocabulary[] = {"Velto"};
  p.vocabulary = vocabulary;
  p.n_vocabulary = 1;
  p.prompt = "  the \n";
  std::vector<int32_t> got;
  // The run has its own vocabulary and prompt, so the initial prompt 1, 2, 3 does not appear in
  // the result. The glossary comes first, and the prompt is trimmed and encoded after one space.
  ASSERT_EQ(build_prev_context(m, p, {1, 2, 3}, 100, &got), TRANSCRIBE_OK);
  std::vector<int32_t> glossary, prompt;
  ASSERT_EQ(tok().encode(" Glossary: Velto", glossary), TRANSCRIBE_OK);
  ASSERT_EQ(tok().encode(" the", prompt), TRANSCRIBE_OK);
  EXPECT_EQ(got, cat({glossary, prompt}));
  transcribe_run_params plain;
  transcribe_run_params_init(&plain);
  // The limit of 2 cuts from the front and keeps the newest tokens; with neither vocabulary nor
  // prompt set, the initial prompt is used.
  ASSERT_EQ(build_prev_context(m, plain, {1, 2, 3}, 2, &got), TRANSCRIBE_OK);
  EXPECT_EQ(got, (std::vector<int32_t>{2, 3})) << "the initial prompt's tail";
}

template <class T>
T read_at(const unsigned char* bytes, size_t offset) {
  T v;
  // Copying the bytes works at any offset, whereas reading through a cast pointer would need the
  // right alignment and break the aliasing rules.
  std::memcpy(&v, bytes + offset, sizeof v);
  return v;
}

// The run extension's bytes are what callers in any language write, so they are checked one
// offset at a time rather than through the struct.
TEST(WhisperRecords, InitialisersWriteTheDefaultsAtTheirOffsets) {
  unsigned char bytes[80];
  // A pattern other than zero, so a zero byte found later was written by the initialiser and was
  // not there before.
  std::memset(bytes, 0xAB, sizeof bytes);
  auto* ext = reinterpret_cast<transcribe_whisper_run_ext*>(bytes);
  EXPECT_EQ(transcribe_whisper_run_ext_init(ext), ext);
  EXPECT_EQ(read_at<uint64_t>(bytes, 0), 80u);
  EXPECT_EQ(std::memcmp(bytes + 8, "WHRN", 4), 0);
  // Covers the padding as well as the pointer, the count, the prompt condition and the flag, so
  // the whole record is in a known state.
  for (size_t i = 12; i < 48; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(read_at<int32_t>(bytes, 48), 223);
  const std::pair<size_t, float> floats[] = {{52, 0.0f}, {56, 0.2f}, {60, 2.4f}, {64, -1.0f}, {68, 0.6f}, {76, 1.0f}};
  for (auto [offset, value] : floats) EXPECT_EQ(read_at<float>(bytes, offset), value) << "offset " << offset;
  EXPECT_EQ(read_at<uint32_t>(bytes, 72), 0u);
  // The fields the family reads sit where a caller writes them.
  const int32_t prompt[2] = {440, 12};
  ext->prompt_tokens = prompt;
  ext->n_prompt_tokens = 2;
  ext->prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  ext->condition_on_prev_tokens = true;
  EXPECT_EQ(read_at<const int32_t*>(bytes, 24), prompt);
  EXPECT_EQ(read_at<uint64_t>(bytes, 32), 2u);
  EXPECT_EQ(read_at<int32_t>(bytes, 40), 1);
  EXPECT_EQ(bytes[44], 1);

  unsigned char trace[48];
  std::memset(trace, 0xAB, sizeof trace);
  auto* t = reinterpret_cast<transcribe_whisper_chunk_trace*>(trace);
  EXPECT_EQ(transcribe_whisper_chunk_trace_init(t), t);
  EXPECT_EQ(read_at<uint64_t>(trace, 0), 48u);
  for (size_t i = 8; i < 48; ++i) EXPECT_EQ(trace[i], 0) << "byte " << i;

  // A null record is handed back as null and nothing is written.
  EXPECT_EQ(transcribe_whisper_run_ext_init(nullptr), nullptr);
  EXPECT_EQ(transcribe_whisper_chunk_trace_init(nullptr), nullptr);
}

}  // namespace
