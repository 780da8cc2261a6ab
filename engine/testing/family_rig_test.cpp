// The shared family-test rig: the comparisons the numpy agreement tests rest on must be able to fail.
#include "engine/testing/family_rig.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "engine/testing/family_checks.h"
#include "engine/testing/test_family.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::LoadedModel;
using velto::engine_testing::load_with_session;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::noisy_chirp;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::ScopedEnv;
using velto::engine_testing::ScopedTestSwitch;

// max_abs_diff must return the exact value here, which works because each input is exactly
// representable as a float. In the second row the differences are 0, 0.5 and 1, so the largest is
// 1.0. The row -4 against 4 gives 8 and would fail if magnitudes were compared instead of signed
// values. The last row shares its first two values, yet must give infinity, so that a truncated
// output cannot pass an agreement test on its common prefix.
TEST(FamilyRig, LargestDifferenceAndSizeMismatch) {
  struct Case {
    std::vector<float> a, b;
    double want;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 0.0},
      {{1, 2, 3}, {1, 2.5f, 2}, 1.0},
      {{-4}, {4}, 8.0},
      {{1, 2}, {1, 2, 3}, INFINITY},
  };
  for (const auto& c : cases) EXPECT_EQ(max_abs_diff(c.a, c.b), c.want);
}

TEST(FamilyRig, ReadsBackRawFloats) {
  velto::testing_support::TempDir dir;
  const std::vector<float> v = {0.5f, -2.0f, 1e-7f};
  {
    // The inner block closes the stream, so the bytes are flushed to disk before read_f32_file
    // opens the same path.
    std::ofstream f(dir.path() / "v.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
  EXPECT_EQ(read_f32_file(dir.path() / "v.f32"), v);
  // A missing file reads as no values. Compared with a non-empty expectation, max_abs_diff then
  // gives infinity, so an absent dump still fails its test.
  EXPECT_TRUE(read_f32_file(dir.path() / "missing.f32").empty());
}

// Only the seed may change the noise: equal arguments must give equal samples, and seed 4 must
// differ from seed 3. The sample checked at the end has t = 400/16000 = 0.025 s, so the frequency
// term is 200 + 37.5 = 237.5 and the phase is 5.9375 cycles. The clean value is therefore
// 0.4·sin(-π/8), about -0.153, and the noise may move it by 0.05 at most.
TEST(FamilyRig, ChirpIsRepeatableAndSeeded) {
  const auto a = noisy_chirp(1600, 200, 1500, 3);
  ASSERT_EQ(a.size(), 1600u);
  EXPECT_EQ(a, noisy_chirp(1600, 200, 1500, 3));
  EXPECT_NE(a, noisy_chirp(1600, 200, 1500, 4));
  // Sample 400 (25 ms): 0.4 sin(2π (200 + 1500·0.025)·0.025) plus noise of at most 0.05.
  EXPECT_NEAR(a[400], 0.4 * std::sin(2 * M_PI * (200 + 1500 * 0.025) * 0.025), 0.05);
}

// One LoadedModel loaded again takes the new file's model and a session on it; a load that
// fails leaves it empty rather than with a session of the model it held before.
TEST(FamilyRig, LoadingAgainReplacesModelAndSession) {
  velto::engine_testing::register_test_family();
  velto::testing_support::TempDir dir;
  velto::engine_testing::TestModelSpec small, large;
  // The two specs differ only in their variant, so the variant string read back below tells which
  // file the loaded model came from.
  small.variant = "small";
  large.variant = "large";
  ASSERT_TRUE(velto::engine_testing::write_test_model(dir.path() / "small.gguf", small));
  ASSERT_TRUE(velto::engine_testing::write_test_model(dir.path() / "large.gguf", large));
  struct Step {
    const char* file;
    transcribe_status want;
    const char* variant;  // null: nothing loaded
  };
  // The missing file sits between loads that succeed: the failure must clear what the large model
  // left, and the emptied LoadedModel must then be loadable again.
  const Step steps[] = {
      {"small.gguf", TRANSCRIBE_OK, "small"},
      {"large.gguf", TRANSCRIBE_OK, "large"},
      {"missing.gguf", TRANSCRIBE_ERR_FILE_NOT_FOUND, nullptr},
      {"small.gguf", TRANSCRIBE_OK, "small"},
  };
  LoadedModel l;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.file);
    EXPECT_EQ(load_with_session(dir.path() / step.file, &l), step.want);
    if (step.variant == nullptr) {
      EXPECT_EQ(l.model, nullptr);
      EXPECT_EQ(l.session, nullptr);
      continue;
    }
    ASSERT_NE(l.model, nullptr);
    ASSERT_NE(l.session, nullptr);
    EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), step.variant);
  }
  // The session is freed before the model it runs on, and both before the family is withdrawn,
  // since a session reaches the family's functions through its model.
  l.session.reset();
  l.model.reset();
  velto::engine_testing::unregister_test_family();
}

TEST(FamilyRig, ScopedEnvPutsBackWhatWasThere) {
  constexpr const char* kName = "VELTO_FAMILY_RIG_SWITCH";
  struct Case {
    const char* before;  // null: unset
    const char* inside;  // null: removed for the scope
  };
  // The four rows cover setting a variable that was absent, replacing one, removing one for the
  // scope, and removing one that was never there. In the first and last, the variable must be
  // absent again afterwards, not merely empty.
  for (const Case& c : {Case{nullptr, "1"}, Case{"old", "new"}, Case{"old", nullptr}, Case{nullptr, nullptr}}) {
    SCOPED_TRACE(std::string(c.before ? c.before : "unset") + " -> " + (c.inside ? c.inside : "unset"));
    if (c.before != nullptr) {
      setenv(kName, c.before, 1);
    } else {
      unsetenv(kName);
    }
    {
      const ScopedEnv env(kName, c.inside);
      const char* now = std::getenv(kName);
      // getenv returns null for an absent variable, so the word "unset" takes its place on both
      // sides and the two states can be compared as strings. No row uses that word as a real
      // value.
      EXPECT_EQ(now != nullptr ? std::string(now) : "unset", c.inside != nullptr ? c.inside : "unset");
    }
    const char* after = std::getenv(kName);
    EXPECT_EQ(after != nullptr ? std::string(after) : "unset", c.before != nullptr ? c.before : "unset");
  }
  // No name, no change: a table row without a switch.
  setenv(kName, "old", 1);
  {
    // The null name must win over the non-null value: nothing changes inside the scope, and the
    // destructor has nothing to put back.
    const ScopedEnv none(nullptr, "1");
    EXPECT_STREQ(std::getenv(kName), "old");
  }
  EXPECT_STREQ(std::getenv(kName), "old");
  unsetenv(kName);
}

// Plays the part of a process-wide engine switch. ScopedTestSwitch takes a plain function pointer,
// which a capturing lambda cannot become, so the state has to live outside the test.
bool rig_switch_state = false;
void rig_set_switch(bool on) { rig_switch_state = on; }

TEST(FamilyRig, ScopedTestSwitchIsOffAfterItsScope) {
  // The inner scope ends before the last check, so the destructor has run by then. Holding the
  // switch at false is tried too, as the guard must pass on the value it was given and not just
  // turn the switch on.
  for (const bool on : {true, false}) {
    {
      const ScopedTestSwitch guard(rig_set_switch, on);
      EXPECT_EQ(rig_switch_state, on);
    }
    EXPECT_FALSE(rig_switch_state);
  }
}

// The shared checks fail where a family's test would: a refusal with another message or status, or
// a file that loads; a batch whose text or tokens differ from the single runs'.
class FamilyChecks : public ::testing::Test {
 protected:
  // Registered afresh for each test. TearDown runs even when an ASSERT ends the test body early,
  // so the family does not stay registered for later tests.
  void SetUp() override { velto::engine_testing::register_test_family(); }
  void TearDown() override { velto::engine_testing::unregister_test_family(); }
};

// The default test model in the form of a fill function, which both expect_load_refusals and
// FamilyFixture take. Each refusal row then changes one key of it.
void fill_test_file(velto::engine_testing::GgufBuilder& b) { velto::engine_testing::fill_test_model(b, {}); }

// The failed expectations a check reports, caught instead of failing this test; the first one's
// message for the test to look at.
struct Caught {
  int count = 0;
  std::string first;
};

// Runs `check` with gtest's reporter swapped for one that collects into `results`. Only failures
// raised on the calling thread are caught; one from another thread would still fail the running
// test. The inner block restores the normal reporter before the results are read.
Caught failures_of(const std::function<void()>& check) {
  ::testing::TestPartResultArray results;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    check();
  }
  Caught c{results.size(), ""};
  // gtest aborts when asked for a result that does not exist, so the message is fetched only when
  // something was caught.
  if (c.count > 0) c.first = results.GetTestPartResult(0).message();
  return c;
}

TEST_F(FamilyChecks, LoadRefusalsFailOnAnotherMessageStatusOrAFileThatLoads) {
  using velto::engine_testing::GgufBuilder;
  using velto::engine_testing::LoadRefusal;
  // The control case: a row that describes the refusal correctly must report nothing, otherwise
  // the counts below would prove little.
  const LoadRefusal good[] = {{"no inputs", [](GgufBuilder& b) { b.set_u32("stt.test.n_in", 0); },
                               "velto_test: bad geometry n_in=0 n_vocab=5"}};
  EXPECT_EQ(failures_of([&] { velto::engine_testing::expect_load_refusals(fill_test_file, good); }).count, 0);
  // The file still has n_in=0 while the row wants n_in=1. The status is right, so exactly one
  // failure is expected, and its text must show the wanted message.
  const LoadRefusal wrong_message[] = {
      {"no inputs", [](GgufBuilder& b) { b.set_u32("stt.test.n_in", 0); }, "velto_test: bad geometry n_in=1"}};
  const Caught message =
      failures_of([&] { velto::engine_testing::expect_load_refusals(fill_test_file, wrong_message); });
  EXPECT_EQ(message.count, 1);
  EXPECT_NE(message.first.find("wanted: velto_test: bad geometry n_in=1"), std::string::npos) << message.first;
  // The text is part of the message the control row matched, so the single failure has to come
  // from the status.
  const LoadRefusal wrong_status[] = {{"no inputs", [](GgufBuilder& b) { b.set_u32("stt.test.n_in", 0); },
                                       "bad geometry", TRANSCRIBE_ERR_INVALID_ARGUMENT}};
  EXPECT_EQ(failures_of([&] { velto::engine_testing::expect_load_refusals(fill_test_file, wrong_status); }).count, 1);
  // Another variant leaves the model valid, so the file loads. That breaks more than one
  // expectation, hence a lower bound instead of an exact count.
  const LoadRefusal loads[] = {{"a variant", [](GgufBuilder& b) { b.set_str("stt.variant", "x"); }, "x"}};
  EXPECT_GE(failures_of([&] { velto::engine_testing::expect_load_refusals(fill_test_file, loads); }).count, 2);
}

// A batch slot that runs each utterance through the family's run slot and keeps its result, with
// one detail spoiled on request.
enum class Spoil { nothing, text, full_text, token_time, segment_time, status };
// Read by serial_batch, whose fixed signature has no room for it. The test sets it before each
// check and returns it to `nothing` at the end.
Spoil spoil = Spoil::nothing;

// Adds one utterance per input, in input order, so that result i belongs to samples[i] even when
// an input is missing. A failed utterance is recorded in its own status and does not stop the
// batch, which itself returns OK.
transcribe_status serial_batch(transcribe_session* s, const float* const* samples, const int32_t* counts, int32_t n,
                               const transcribe_run_params* params) {
  for (int32_t i = 0; i < n; ++i) {
    transcribe::UtteranceResult u;
    // This status stays for a null or empty input, which is never run; in the test below that is
    // the third slot.
    u.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (samples[i] != nullptr && counts[i] > 0) {
      // Clears the previous utterance's text and tokens, which would otherwise be able to reach
      // this one's result.
      s->reset_result();
      u.status = s->model->ops->run(s, samples[i], counts[i], params);
      // What the core frees after every run; this slot stands in for it.
      s->sched.reset();
      s->compute_ctx.reset();
      u.raw_text = s->raw_text;
      u.text = s->text;
      u.tokens = s->tokens;
      u.segments = s->segments;
      // Each setting spoils one field of the second utterance only, so a comparison that skips
      // that field, or looks at the first utterance alone, goes unnoticed no longer. The time
      // cases need at least one token and one segment, since they change the last of each.
      if (i == 1 && spoil == Spoil::text) u.raw_text += "x";
      if (i == 1 && spoil == Spoil::full_text) u.text += "x";
      if (i == 1 && spoil == Spoil::token_time) u.tokens.back().t1_ms += 10;
      if (i == 1 && spoil == Spoil::segment_time) u.segments.back().t1_ms += 10;
      if (i == 1 && spoil == Spoil::status) u.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    }
    s->utterances.push_back(std::move(u));
  }
  return TRANSCRIBE_OK;
}

TEST_F(FamilyChecks, BatchEqualsSingleFailsOnAnotherTextTokenTimeSegmentOrStatus) {
  const velto::engine_testing::FamilyFixture<> fx(fill_test_file);
  ASSERT_NE(fx.session(), nullptr);
  // The lengths differ, 64 and 40 samples, so swapped or shared results are likely to show, and
  // the empty third input exercises the slot that is not run.
  const std::vector<float> a = noisy_chirp(64, 200, 1500, 1), b = noisy_chirp(40, 200, 1500, 2), empty;
  const velto::engine_testing::BatchCase cases[] = {{"two and a missing one", {&a, &b, &empty}}};
  const auto check = [&] {
    velto::engine_testing::expect_batch_equals_single(fx.session(), cases, {.run_batch = serial_batch});
  };
  struct Case {
    Spoil spoil;
    int failures;
    const char* names;  // what the failure names
  };
  for (const Case& c : {Case{Spoil::nothing, 0, ""}, Case{Spoil::text, 1, "raw_text"},
                        Case{Spoil::full_text, 1, "u.text"}, Case{Spoil::token_time, 1, "token_times"},
                        Case{Spoil::segment_time, 1, "segment_times"}, Case{Spoil::status, 1, "u.status"}}) {
    spoil = c.spoil;
    const Caught caught = failures_of(check);
    // Exactly one failure per spoiled field shows that its comparison works and that the others do
    // not react to it. For `nothing`, the empty name is found in the empty message, so the same
    // two checks serve that row as well.
    EXPECT_EQ(caught.count, c.failures) << c.names;
    EXPECT_NE(caught.first.find(c.names), std::string::npos) << caught.first;
  }
  spoil = Spoil::nothing;
}

// A never-ending answer's tokens: its first pieces, then its cycle, cut anywhere.
TEST(FamilyBudgets, LoopedTokensReadAHeadAndACycle) {
  struct Case {
    std::string raw;
    int64_t tokens;
  };
  // "[0] a b cd b" is two head pieces and then " b", " cd", " b", which makes 5. The count is -1
  // when the head is missing, when the cycle does not start at its first piece (" cd" right after
  // the head), or when the text stops inside a piece (" c") or runs past one (" bx"). A text that
  // ends within the head still counts.
  const std::vector<std::string> head = {"[0]", " a"}, cycle = {" b", " cd"};
  for (const Case& c : {Case{"", 0}, Case{"[0]", 1}, Case{"[0] a", 2}, Case{"[0] a b", 3}, Case{"[0] a b cd b", 5},
                        Case{"[0] a cd", -1}, Case{"[0] a b c", -1}, Case{" a", -1}, Case{"[0] a b cd bx", -1}}) {
    EXPECT_EQ(velto::engine_testing::looped_tokens(c.raw, head, cycle), c.tokens) << '"' << c.raw << '"';
  }
  EXPECT_EQ(velto::engine_testing::looped_tokens(" hello world hello", {}, {" hello", " world"}), 3);
  EXPECT_EQ(velto::engine_testing::looped_tokens("[0] a b", head, {}), -1) << "nothing to repeat";
}

TEST(FamilyReference, ParamsAndIntegerFiles) {
  velto::testing_support::TempDir dir;
  // Parameters are written one per line in the order they were set, and 1e-5 takes the default
  // stream form 1e-05.
  velto::engine_testing::ReferenceParams().set("n_heads", 2).set("eps", 1e-5).set("kind", "sanm").write(dir.path());
  std::ifstream f(dir.path() / "params.txt");
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "n_heads 2\neps 1e-05\nkind sanm\n");
  std::ofstream(dir.path() / "ids.txt") << "3 -1\n 42\n";
  // Spaces and line breaks separate numbers alike, and a missing file gives an empty list.
  EXPECT_EQ(velto::engine_testing::read_ints(dir.path() / "ids.txt"), (std::vector<int32_t>{3, -1, 42}));
  EXPECT_TRUE(velto::engine_testing::read_ints(dir.path() / "missing.txt").empty());
  EXPECT_FALSE(velto::engine_testing::run_reference("/nonexistent/reference.py", dir.path()));
}

// What a numpy reference builds its front end from: every front-end key of the file, its own F32
// window and filter bank, nothing else.
TEST(FamilyReference, FrontendSettingsAreTheFilesOwn) {
  velto::testing_support::TempDir dir;
  const auto model = dir.path() / "model.gguf", json = dir.path() / "frontend.json";
  velto::engine_testing::GgufBuilder b;
  // The keys outside the stt.frontend. prefix, general.architecture and stt.other.n_fft, must not
  // appear in the output. The quote inside pad_mode checks the JSON escaping.
  b.set_str("general.architecture", "x")
      .set_u32("stt.frontend.num_mels", 16)
      .set_str("stt.frontend.window", "hann_periodic")
      .set_f32("stt.frontend.pre_emphasis", 0.5f)
      .set_i32("stt.other.n_fft", 3)
      .set_bool("stt.frontend.center", true)
      .set_str("stt.frontend.pad_mode", "a\"b");
  // Only frontend.window may come through: other.weight has the wrong name and the filter bank is
  // F16, not F32.
  b.add_tensor("other.weight", GGML_TYPE_F32, {2}, {1.0f, 2.0f});
  b.add_tensor("frontend.mel_filterbank", GGML_TYPE_F16, {2}, {1.0f, 2.0f});
  b.add_tensor("frontend.window", GGML_TYPE_F32, {3}, {0.5f, 0.25f, -1.5f});
  ASSERT_TRUE(b.write(model));
  ASSERT_TRUE(velto::engine_testing::write_frontend_settings(model, json));
  std::ifstream f(json);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  // The whole text is compared, so key order matters: it is the order of the set calls. The
  // numbers are exact in binary and therefore print without rounding digits.
  EXPECT_EQ(text,
            "{\"keys\": {\"num_mels\": 16, \"window\": \"hann_periodic\", \"pre_emphasis\": 0.5, \"center\": true, "
            "\"pad_mode\": \"a\\\"b\"}, \"tensors\": {\"frontend.window\": [0.5, 0.25, -1.5]}}\n");
  EXPECT_FALSE(velto::engine_testing::write_frontend_settings(dir.path() / "missing.gguf", json));
}

}  // namespace
