// Failure reasons: the error lines of a failed call become the thread's and the session's last
// error, through the flat interface and on their own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/last_error.h"
#include "engine/core/log.h"
#include "engine/core/model.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/test_family.h"
#include "support/temp_dir.h"

namespace transcribe {
namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::TestModelSpec;

// A session object without a family, to collect a session's reason.
struct BareSession : transcribe_session {};

// Each case logs its lines inside a capture, ends it with the given status, and then reads the
// reason both from the thread and from the session. Error lines are joined in the order they were
// logged with "; " between them, so "fam: first" and "fam: second" give "fam: first; fam: second".
TEST(ErrorCapture, JoinsTheCallsErrorLinesAndClearsOnSuccess) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, const char*>> lines;
    transcribe_status status;
    const char* reason;
  };
  const Case cases[] = {
      {"two error lines", {{TRANSCRIBE_LOG_ERROR, "fam: first"}, {TRANSCRIBE_LOG_ERROR, "fam: second"}},
       TRANSCRIBE_ERR_GGUF_LOAD, "fam: first; fam: second"},
      {"warnings and information are no reason",
       {{TRANSCRIBE_LOG_WARN, "fam: careful"}, {TRANSCRIBE_LOG_INFO, "fam: note"}, {TRANSCRIBE_LOG_ERROR, "fam: why"}},
       TRANSCRIBE_ERR_BACKEND, "fam: why"},
      {"a failure without lines", {}, TRANSCRIBE_ERR_INVALID_ARGUMENT, ""},
      {"errors of a call that succeeds", {{TRANSCRIBE_LOG_ERROR, "fam: recovered"}}, TRANSCRIBE_OK, ""},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BareSession session;
    // An old text is planted so that the cases expecting "" prove the session's reason is
    // overwritten, not merely left alone.
    session.last_error = "stale";
    {
      ErrorCapture capture(&session);
      for (const auto& [level, text] : c.lines) transcribe_log(level, "%s", text);
      // The status comes back unchanged, which lets a function end with a return of
      // finish(status).
      EXPECT_EQ(capture.finish(c.status), c.status);
    }
    EXPECT_STREQ(transcribe_last_error(), c.reason);
    EXPECT_STREQ(transcribe_session_last_error(&session), c.reason);
  }
  // A null session gives an empty string, not a null pointer, so the result can be printed or
  // compared without a check.
  EXPECT_STREQ(transcribe_session_last_error(nullptr), "");
}

// The reason must not depend on a log callback being installed: with a null one the line is shown
// to nobody, yet it is still collected.
TEST(ErrorCapture, SilencedLogStillGivesTheReason) {
  transcribe_log_set(nullptr, nullptr);
  {
    ErrorCapture capture;
    transcribe_log(TRANSCRIBE_LOG_ERROR, "fam: quiet but kept");
    capture.finish(TRANSCRIBE_ERR_GGUF_LOAD);
  }
  // The callback is put back before the reason is read, so the text must also outlive this reset.
  internal::log_reset();
  EXPECT_STREQ(transcribe_last_error(), "fam: quiet but kept");
}

// Captures on one thread nest. The inner one fails and finishes first, but its line must still
// count for the outer call, where the cause then stands before the context logged later.
TEST(ErrorCapture, AnInnerCallLeavesItsLinesToTheOuterOne) {
  LogCapture log;
  ErrorCapture outer;
  {
    ErrorCapture inner;
    transcribe_log(TRANSCRIBE_LOG_ERROR, "inner: cause");
    inner.finish(TRANSCRIBE_ERR_BACKEND);
  }
  transcribe_log(TRANSCRIBE_LOG_ERROR, "outer: context");
  outer.finish(TRANSCRIBE_ERR_BACKEND);
  EXPECT_STREQ(transcribe_last_error(), "inner: cause; outer: context");
}

// The reason is limited to 4096 bytes, and the cut must not leave half of a UTF-8 character at the
// end.
TEST(ErrorCapture, ALongReasonIsCutBetweenCharacters) {
  LogCapture log;
  ErrorCapture capture;
  // "x", then lines of 511 two-byte characters: byte 4096 of the joined text falls inside one.
  std::string wide;
  // 511 characters of two bytes make 1022 bytes; with the two-byte separator each such line adds
  // 1024 to the joined text.
  for (int i = 0; i < 511; ++i) wide += "\xC3\xA9";
  transcribe_log(TRANSCRIBE_LOG_ERROR, "x");
  for (int i = 0; i < 4; ++i) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", wide.c_str());
  capture.finish(TRANSCRIBE_ERR_GGUF_LOAD);
  const std::string reason = transcribe_last_error();
  // The full text is 1 + 4 * 1024 = 4097 bytes, and its last character takes bytes 4095 and 4096
  // counted from zero. A cut at 4096 would keep only its first half, so the whole character goes
  // and 4095 bytes remain.
  ASSERT_EQ(reason.size(), 4095u);
  EXPECT_EQ(reason.substr(reason.size() - 2), "\xC3\xA9");
}

// Runs real loads against a small test family, which must be registered before a load can find it
// and is removed again after each test.
class InterfaceReasons : public ::testing::Test {
 protected:
  void SetUp() override { velto::engine_testing::register_test_family(); }
  void TearDown() override { velto::engine_testing::unregister_test_family(); }

  // Starts from a complete test model and applies the edit last, so a refusal can be traced to
  // that one change. An empty edit leaves the model valid.
  std::string write(const std::function<void(GgufBuilder&)>& edit, TestModelSpec spec = {}) {
    GgufBuilder b;
    velto::engine_testing::fill_test_model(b, spec);
    if (edit) edit(b);
    // The counter gives each file its own name, m0.gguf, m1.gguf and so on, so a later write does
    // not replace an earlier model.
    const auto path = dir_.path() / ("m" + std::to_string(n_++) + ".gguf");
    EXPECT_TRUE(b.write(path));
    return path.string();
  }

  velto::testing_support::TempDir dir_;
  LogCapture log_;
  int n_ = 0;
};

TEST_F(InterfaceReasons, ARefusedLoadNamesTheKey) {
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    const char* reason;
  };
  // The first three defects are found while the general header is read, before a family is chosen.
  // The last passes that stage and is refused by the family's own loader, hence the "velto_test"
  // prefix.
  const Case cases[] = {
      {"architecture absent", [](GgufBuilder& b) { b.remove_key("general.architecture"); },
       "required KV \"general.architecture\" missing or wrong type (absent)"},
      {"architecture a number", [](GgufBuilder& b) { b.set_u32("general.architecture", 3); },
       "required KV \"general.architecture\" missing or wrong type (is u32, expected str)"},
      {"variant a number", [](GgufBuilder& b) { b.set_i32("stt.variant", 2); },
       "optional KV \"stt.variant\" has wrong type (is i32, expected str)"},
      {"family key absent", [](GgufBuilder& b) { b.remove_key("stt.test.n_vocab"); },
       "velto_test: required KV \"stt.test.n_vocab\" missing or wrong type (absent)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write(c.edit);
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    const std::string reason = transcribe_last_error();
    // Only part of the text is compared, because the header reader puts the temporary file's path
    // in front of it.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_TRUE(log_.contains(c.reason, TRANSCRIBE_LOG_ERROR)) << log_.dump();
  }
  // A load that succeeds leaves no reason behind.
  transcribe_model* model = nullptr;
  // The thread still holds the reason of the last refused load here, so the empty string below
  // shows that success clears it.
  ASSERT_EQ(transcribe_model_load_file(write({}).c_str(), nullptr, &model), TRANSCRIBE_OK);
  const transcribe_model_ptr owner(model);
  EXPECT_STREQ(transcribe_last_error(), "");
}

TEST_F(InterfaceReasons, AFailedRunKeepsItsReasonOnTheSessionUntilTheNextCall) {
  TestModelSpec throwing;
  // Loading and opening a session still succeed with this setting; the exception comes only when
  // the session runs.
  throwing.run_behavior = "throw";
  transcribe_model* raw_model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(write({}, throwing).c_str(), nullptr, &raw_model), TRANSCRIBE_OK);
  const transcribe_model_ptr model(raw_model);
  transcribe_session* raw_session = nullptr;
  ASSERT_EQ(transcribe_session_init(model.get(), nullptr, &raw_session), TRANSCRIBE_OK);
  const transcribe_session_ptr session(raw_session);
  const std::vector<float> samples(32, 0.1f);
  // The exception must not cross the C interface: it arrives as a status, and its message becomes
  // the reason behind a fixed prefix.
  EXPECT_EQ(transcribe_run(session.get(), samples.data(), 32, nullptr), TRANSCRIBE_ERR_BACKEND);
  const char* want = "transcribe_run: caught backend exception: test family asked to throw";
  EXPECT_STREQ(transcribe_session_last_error(session.get()), want);
  EXPECT_STREQ(transcribe_last_error(), want);

  // A reading call keeps it; the next run's refusal (no reason given) replaces it.
  EXPECT_STREQ(transcribe_full_text(session.get()), "");
  EXPECT_STREQ(transcribe_session_last_error(session.get()), want);
  // Zero samples are refused without an error line. The reason must become empty, or the caller
  // would take the earlier exception's text for the cause of this refusal.
  EXPECT_EQ(transcribe_run(session.get(), samples.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(transcribe_session_last_error(session.get()), "");
}

}  // namespace
}  // namespace transcribe
