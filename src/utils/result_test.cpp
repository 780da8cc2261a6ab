/*
 * Checks how a failure travels through Result and Status: each with_context call puts its text in
 * front of the message, while the code stays as first set. An error made without a code reads as
 * Unknown. The last test maps errno values and a std::error_code onto the same set of codes. Most
 * chained calls work on moved-from objects, so each step uses up the one before it.
 */
#include "utils/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace velto {
namespace {

// Both returns convert implicitly to Result<int>, one from an error and one from a plain int. Zero
// counts as not positive.
Result<int> parse_positive(int v) {
  if (v <= 0) return make_error("not positive");
  return v;
}

TEST(Result, CarriesValueOrErrorWithContext) {
  auto good = parse_positive(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);

  auto bad = parse_positive(-1).with_context("reading count");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "reading count: not positive");
  EXPECT_EQ(bad.code(), ErrorCode::Unknown);

  Status s = make_error("disk full");
  EXPECT_EQ(std::move(s).with_context("saving").error(), "saving: disk full");
  EXPECT_TRUE(Status::success().ok());
}

TEST(Result, CodeSurvivesContextAndConversions) {
  Result<int> missing = make_error(ErrorCode::NotFound, "no such model");
  // Context is prepended, so the text added last is read first and the original cause ends the
  // message.
  auto layered = std::move(missing).with_context("loading").with_context("starting dictation");
  EXPECT_EQ(layered.error(), "starting dictation: loading: no such model");
  EXPECT_EQ(layered.code(), ErrorCode::NotFound);

  // A Result's error handed up as a Status, and back as another Result, keeps its code.
  Status st = std::move(layered).take_error();
  EXPECT_EQ(st.code(), ErrorCode::NotFound);
  st = std::move(st).with_context("press");
  EXPECT_EQ(st.code(), ErrorCode::NotFound);
  Result<std::string> again = std::move(st).take_error();
  EXPECT_EQ(again.code(), ErrorCode::NotFound);
  EXPECT_EQ(again.error(), "press: starting dictation: loading: no such model");

  // An aggregate built the way older code builds it still compiles and reads as Unknown.
  Status legacy = Error{"plain"};
  EXPECT_EQ(legacy.code(), ErrorCode::Unknown);
  // A success has a code too, and it is Unknown, so ok() has to be asked before code() means
  // anything.
  EXPECT_EQ(Status::success().code(), ErrorCode::Unknown);
}

TEST(Result, SystemErrorsGetTheirCode) {
  struct Case {
    int err;
    ErrorCode code;
  };
  for (Case c :
       {Case{ENOENT, ErrorCode::NotFound}, Case{EACCES, ErrorCode::PermissionDenied},
        Case{EPERM, ErrorCode::PermissionDenied}, Case{EBUSY, ErrorCode::Busy},
        Case{EINVAL, ErrorCode::InvalidArgument}, Case{ENOMEM, ErrorCode::OutOfMemory},
        Case{ETIMEDOUT, ErrorCode::TimedOut}, Case{ECONNREFUSED, ErrorCode::Unavailable},
        Case{ENOSPC, ErrorCode::NoSpace}, Case{EDQUOT, ErrorCode::NoSpace}, Case{ENETUNREACH, ErrorCode::NoNetwork},
        Case{EHOSTUNREACH, ErrorCode::Unavailable}, Case{EIO, ErrorCode::Io}}) {
    Error e = errno_error(c.err, "opening x");
    EXPECT_EQ(e.code, c.code) << c.err;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the text after it is left unchecked.
    EXPECT_EQ(e.message.rfind("opening x: ", 0), 0u) << e.message;
  }
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent/velto/file", ec);
  Error e = error_from(ec);
  EXPECT_EQ(e.code, ErrorCode::NotFound);
  EXPECT_EQ(e.message, ec.message());
  EXPECT_EQ(error_code_name(ErrorCode::PermissionDenied), "permission denied");
}

}  // namespace
}  // namespace velto
